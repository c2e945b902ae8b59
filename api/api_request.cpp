// One request: plain ("command|parameter") or JSON ({"command":...,
// "parameter":...}), one command or several joined by "+", each looked up,
// checked against the client's group and run; the reply is left closed in
// the reply buffer for the server to send.
#include <ctime>
#include <jansson.h>
#include <optional>
#include <string>

#include "api/api.h"
#include "api/api_access.h"
#include "api/api_cmds.h"
#include "api/api_items.h"
#include "common/general/json_ref.h"
#include "core/log.h"
#include "pool/protocol_util.h" // format_text

namespace {

struct parsed_request {
    bool isjson = false;
    std::string command;
    std::optional<std::string> param;
};

// Reads a JSON request; false when a STATUS was already answered.
bool parse_json(reply_buffer &io, std::string_view request, parsed_request &out)
{
    json_error_t error;
    json_ref root(json_loadb(request.data(), request.size(), 0, &error));
    if (!root || !json_is_object(root.get())) {
        api_status(io, 23, 0, nullptr, true);
        return false;
    }
    json_t *command = json_object_get(root.get(), "command");
    if (command == nullptr) {
        api_status(io, 24, 0, nullptr, true);
        return false;
    }
    if (!json_is_string(command)) {
        api_status(io, 14, 0, nullptr, true);
        return false;
    }
    out.command.assign(json_string_value(command), json_string_length(command));
    json_t *param = json_object_get(root.get(), "parameter");
    if (json_is_string(param))
        out.param.emplace(json_string_value(param), json_string_length(param));
    else if (json_is_integer(param))
        out.param = format_text("%lld", static_cast<long long>(json_integer_value(param)));
    else if (json_is_real(param))
        out.param = format_text("%f", json_real_value(param));
    return true;
}

// Runs a known command when the client's group may, else answers 45.
void run_command(reply_buffer &io, const api_command &cmd, const char *param, bool isjson,
                 const std::string &client, char group, int sock)
{
    if (api_group_allows(group, cmd.name)) {
        cmd.handler(io, sock, param, isjson, group);
        return;
    }
    api_status(io, 45, 0, cmd.name, isjson);
    applog(LOG_LEVEL_DEBUG, "API: access denied to '%s' for '%s' command", client.c_str(),
           cmd.name);
}

void run_joined(reply_buffer &io, const std::string &commands, bool isjson,
                const std::string &client, char group, int sock)
{
    std::string answered = "|";
    bool first = true;
    size_t pos = 0;
    while (pos <= commands.size()) {
        size_t plus = commands.find('+', pos);
        if (plus == std::string::npos)
            plus = commands.size();
        std::string piece = commands.substr(pos, plus - pos);
        pos = plus + 1;
        if (piece.empty())
            continue;

        const api_command *cmd = api_find_command(piece);
        if (cmd == nullptr) {
            api_join_head(io, piece, isjson, first);
            first = false;
            api_status(io, 14, 0, nullptr, isjson);
            api_join_tail(io, isjson);
            continue;
        }
        std::string marked = "|" + piece + "|";
        if (answered.find(marked) != std::string::npos)
            continue;
        answered += piece + "|";
        api_join_head(io, piece, isjson, first);
        first = false;
        if (!cmd->joinable)
            api_status(io, 45, 0, cmd->name, isjson);
        else
            run_command(io, *cmd, nullptr, isjson, client, group, sock);
        api_join_tail(io, isjson);
    }
    // The whole reply closes; a join that answered nothing is an empty one.
    if (first)
        io.part_start = io.text.size();
}

} // namespace

void api_handle_request(reply_buffer &io, std::string_view request, const std::string &client,
                        char group, int sock)
{
    // The request is kept as a C string: it ends at its first NUL.
    request = request.substr(0, request.find('\0'));
    api_request_time = static_cast<long>(time(nullptr));
    reply_reset(io);

    parsed_request req;
    if (!request.empty() && request.front() == '{') {
        req.isjson = true;
        if (!parse_json(io, request, req)) {
            api_close_reply(io, true);
            return;
        }
    } else {
        size_t bar = request.find('|');
        req.command.assign(request.substr(0, bar));
        if (bar != std::string_view::npos)
            req.param.emplace(request.substr(bar + 1));
    }

    if (req.command.find('+') != std::string::npos) {
        run_joined(io, req.command, req.isjson, client, group, sock);
    } else if (const api_command *cmd = api_find_command(req.command)) {
        run_command(io, *cmd, req.param ? req.param->c_str() : nullptr, req.isjson, client, group,
                    sock);
    } else {
        api_status(io, 14, 0, nullptr, req.isjson);
    }
    api_close_reply(io, req.isjson);
}

bool api_prepare_tables()
{
    api_create_strbufs();
    return api_build_groups(opt_api_groups);
}
