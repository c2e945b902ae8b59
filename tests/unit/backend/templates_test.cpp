// The template lookup and the vbk work-id table. What each template's sizes
// and operations produce is tested against the emulated chips
// (tests/unit/sim/work_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "backend/check_nonce.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/setup.h"

namespace
{

TEST(TemplateOf, UnknownTypesHaveNone)
{
    EXPECT_EQ(backend_template_of(-1), nullptr);
    EXPECT_EQ(backend_template_of(4), nullptr);
    EXPECT_EQ(backend_template_of(0), &backend_template_beam);
    EXPECT_EQ(backend_template_of(1), &backend_template_grin29);
    EXPECT_EQ(backend_template_of(2), &backend_template_vbk);
    EXPECT_EQ(backend_template_of(3), &backend_template_ae);
}

TEST(WorkIdTable, InitReportsTheTableAndFreeDropsIt)
{
    backend_runtime rt(backend_template_vbk);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rt.global_idx_init(&rt), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(work_ids_vbk(&rt), nullptr);
    char expected[64];
    snprintf(expected, sizeof expected, "__custom_data init %p\n",
             static_cast<void *>(work_ids_vbk(&rt)));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(work_ids_vbk(&rt)->next_slot, 0);
    EXPECT_EQ(work_ids_vbk(&rt)->target_bits[255], 0u);
    EXPECT_EQ(rt.global_idx_free(&rt), 0);
    EXPECT_EQ(rt.custom_data, nullptr);
}

} // namespace
