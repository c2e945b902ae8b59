// Runs API requests in-process against a known daemon state: a pool table
// of its own, cleared counters and the default settings the API reports.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>
#include <string>

#include "api/api.h"
#include "api/api_access.h"
#include "api/api_reply.h"
#include "common/general/json_ref.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"

class ApiTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset();
        opt_log_level = LOG_LEVEL_ERR - 1; // the print command's report is not what is tested
        ASSERT_TRUE(api_prepare_tables());
    }
    void TearDown() override
    {
        reset();
        opt_log_level = LOG_LEVEL_NOTICE;
    }

    static void reset()
    {
        {
            std::lock_guard<std::mutex> lock(currentpool_lock);
            current_pool = nullptr;
        }
        pools.clear();
        total_pools = 0;
        opt_api_groups.clear();
        opt_fail_only = false;
        opt_queue = 1;
        opt_scantime = 5;
        opt_expiry = 120;
        api_stop_requested = false;
        api_quit_requested = false;
        api_restart_requested = false;
        zero_stats();
    }

    static pool *make_pool(const std::string &url, const std::string &user)
    {
        pool *p = add_pool();
        p->rpc_url = url;
        p->rpc_user = user;
        p->rpc_pass = std::string("x");
        return p;
    }

    // The closed reply to one request, as the server would send it (without
    // the terminating NUL).
    std::string ask(const std::string &request, char group = 'R')
    {
        api_handle_request(io, request, "127.0.0.1", group, -1);
        return io.text;
    }

    // The reply parsed as JSON; fails the test when it is not one object.
    json_ref ask_json(const std::string &request, char group = 'R')
    {
        std::string reply = ask(request, group);
        json_error_t error;
        json_ref root(json_loads(reply.c_str(), 0, &error));
        EXPECT_TRUE(root && json_is_object(root.get())) << request << " -> " << reply;
        return root;
    }

    // The STATUS fields of a JSON reply object.
    static int status_code(json_t *reply)
    {
        json_t *status = json_array_get(json_object_get(reply, "STATUS"), 0);
        return static_cast<int>(json_integer_value(json_object_get(status, "Code")));
    }
    static std::string status_msg(json_t *reply)
    {
        json_t *status = json_array_get(json_object_get(reply, "STATUS"), 0);
        const char *msg = json_string_value(json_object_get(status, "Msg"));
        return msg ? msg : "";
    }

    reply_buffer io = reply_new();
};
