// Tests of the backend templates: each algorithm's constants and operations, and
// making and dropping a runtime from a template.
#include <gtest/gtest.h>

#include <string>

#include "backend/check_nonce.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/setup.h"

namespace
{

struct template_case {
    int type;
    const char *name;
    int32_t chip_num, core_num, ticket_mask, work_size, ans_size, nonce_size, work_packet_size,
        nonce_packet_size;
    uint32_t work_interval_us;
    int (*softreset_all_chip)(backend_runtime *);
    int (*setup_all_chip)(backend_runtime *);
    int (*work_2_packet)(backend_runtime *, const void *, uint8_t *);
    int (*pakcet_2_nonce)(backend_runtime *, const uint8_t *, void *, uint8_t *, uint32_t *);
    int (*check_nonce)(backend_runtime *, const void *);
    int (*global_idx_init)(backend_runtime *);
    int (*global_idx_free)(backend_runtime *);
    int (*set_baud)(backend_runtime *, int64_t);
    int (*get_chip_status)(backend_runtime *, uint32_t *);
};

const template_case cases[] = {
    {0,
     "beam",
     1,
     32,
     27,
     sizeof(work_beam),
     sizeof(ans_beam),
     8,
     47,
     119,
     1,
     softreset_all_chip_beam,
     setup_all_chip_beam,
     work_2_packet_beam,
     pakcet_2_nonce_beam,
     check_nonce_beam,
     global_idx_init_beam,
     global_idx_free_beam,
     set_baud_beam,
     get_chip_status_beam},
    {1,
     "grin29",
     4,
     4,
     32,
     sizeof(work_grin29),
     sizeof(ans_grin29),
     8,
     253,
     183,
     1000000,
     softreset_all_chip_grin29,
     setup_all_chip_grin29,
     work_2_packet_grin29,
     pakcet_2_nonce_grin29,
     check_nonce_grin29,
     global_idx_init_grin29,
     global_idx_free_grin29,
     set_baud_grin29,
     get_chip_status_grin29},
    {2,
     "vbk",
     4,
     4,
     27,
     sizeof(work_vbk),
     sizeof(ans_vbk),
     4,
     71,
     10,
     1275068,
     softreset_all_chip_vbk,
     setup_all_chip_vbk,
     work_2_packet_vbk,
     pakcet_2_nonce_vbk,
     check_nonce_vbk,
     global_idx_init_vbk,
     global_idx_free_vbk,
     set_baud_vbk,
     get_chip_status_vbk},
    {3,
     "ae",
     2,
     1,
     27,
     sizeof(work_ae),
     sizeof(ans_ae),
     4,
     87,
     183,
     2550136,
     softreset_all_chip_ae,
     setup_all_chip_ae,
     work_2_packet_ae,
     pakcet_2_nonce_ae,
     check_nonce_ae,
     global_idx_init_ae,
     global_idx_free_ae,
     set_baud_ae,
     get_chip_status_ae},
};

class Template : public ::testing::TestWithParam<template_case>
{
};

TEST_P(Template, HoldsTheAlgorithmsConstantsAndOperations)
{
    const template_case &c = GetParam();
    const backend_template *t = backend_template_of(c.type);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, c.name);
    EXPECT_EQ(t->chip_num, c.chip_num);
    EXPECT_EQ(t->core_num, c.core_num);
    EXPECT_EQ(t->ticket_mask, c.ticket_mask);
    EXPECT_EQ(t->work_size, c.work_size);
    EXPECT_EQ(t->ans_size, c.ans_size);
    EXPECT_EQ(t->nonce_size, c.nonce_size);
    EXPECT_EQ(t->work_packet_size, c.work_packet_size);
    EXPECT_EQ(t->nonce_packet_size, c.nonce_packet_size);
    EXPECT_EQ(t->work_interval_us, c.work_interval_us);

    // The shared base in the first eight slots, the algorithm's own in the last nine.
    EXPECT_EQ(t->backend_init, backend_init_base);
    EXPECT_EQ(t->start_mining, start_mining_base);
    EXPECT_EQ(t->stop_mining, stop_mining_base);
    EXPECT_EQ(t->backend_exit, backend_exit_base);
    EXPECT_EQ(t->push_work, push_work_base);
    EXPECT_EQ(t->async_push_work, async_push_work_base);
    EXPECT_EQ(t->pop_ans, pop_ans_base);
    EXPECT_EQ(t->try_pop_ans, try_pop_ans_base);
    EXPECT_EQ(t->softreset_all_chip, c.softreset_all_chip);
    EXPECT_EQ(t->setup_all_chip, c.setup_all_chip);
    EXPECT_EQ(t->work_2_packet, c.work_2_packet);
    EXPECT_EQ(t->pakcet_2_nonce, c.pakcet_2_nonce);
    EXPECT_EQ(t->check_nonce, c.check_nonce);
    EXPECT_EQ(t->global_idx_init, c.global_idx_init);
    EXPECT_EQ(t->global_idx_free, c.global_idx_free);
    EXPECT_EQ(t->set_baud, c.set_baud);
    EXPECT_EQ(t->get_chip_status, c.get_chip_status);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Template, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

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
