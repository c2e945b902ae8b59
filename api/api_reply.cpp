// The reply buffer and the framing shared by every reply. A plain reply is
// a run of "|"-ended blocks; a JSON reply is one object whose first member
// is the STATUS array, data sections follow as further members and the
// object ends with "id":1. A joined reply frames each command's complete
// reply under the command's name.
#include "api/api_reply.h"

#include "api/api_codes.h"
#include "api/api_items.h"

long api_request_time = 0;
std::string opt_api_description = "jansson 2.6";

namespace {

// Room for the NUL, a closing "]" and the tail ",\"id\":1}" that may still
// be added after the text.
constexpr size_t REPLY_SPARE = 12;
constexpr size_t REPLY_GROW = 131072;
constexpr size_t REPLY_STEP = 65536;

} // namespace

reply_buffer reply_new()
{
    reply_buffer io;
    io.capacity = REPLY_BUFFER_START;
    io.text.reserve(io.capacity);
    return io;
}

void reply_reset(reply_buffer &io)
{
    io.text.clear();
    io.section_open = false;
    io.part_start = 0;
}

void reply_reserve(reply_buffer &io, size_t length)
{
    size_t needed = io.text.size() + length + REPLY_SPARE;
    if (io.capacity >= needed)
        return;
    size_t grown = io.capacity + REPLY_GROW;
    if (grown < needed)
        grown = (needed / REPLY_STEP + 2) * REPLY_STEP;
    io.capacity = grown;
    io.text.reserve(io.capacity);
}

void reply_append(reply_buffer &io, std::string_view text)
{
    reply_reserve(io, text.size());
    io.text.append(text);
}

void api_open_section(reply_buffer &io, const char *name, bool isjson)
{
    std::string header = isjson ? std::string(",\"") + name + "\":[" : std::string(name) + ",";
    reply_append(io, header);
    if (isjson)
        io.section_open = true;
}

void api_status(reply_buffer &io, int code, int paramid, const char *param, bool isjson)
{
    if (isjson)
        reply_append(io, "{\"STATUS\":[");

    const char *letter;
    int shown_code;
    std::string message;
    if (const api_code *row = api_find_code(code)) {
        letter = api_severity_letter(row->severity);
        shown_code = code;
        message = api_code_message(*row, paramid, param);
    } else {
        letter = api_severity_letter(SEVERITY_FAIL);
        shown_code = -1;
        message = std::to_string(code);
    }

    api_list root;
    api_add_string(root, "STATUS", letter);
    api_add_time(root, "When", static_cast<uint32_t>(api_request_time));
    api_add_int(root, "Code", shown_code);
    api_add_escape(root, "Msg", message);
    api_add_escape(root, "Description", opt_api_description);
    print_data(io, root, isjson);

    if (isjson)
        reply_append(io, "]");
}

void api_join_head(reply_buffer &io, std::string_view command, bool isjson, bool first)
{
    if (isjson) {
        reply_append(io, first ? "{\"" : ",\"");
        reply_append(io, escape_string(command, true));
        reply_append(io, "\":[");
    } else {
        reply_append(io, "CMD=");
        reply_append(io, escape_string(command, false));
        reply_append(io, "|");
    }
    io.part_start = io.text.size();
}

namespace {

// The "id" member that ends every JSON reply. A command whose handler
// wrote nothing gets an object of its own, so the reply stays JSON.
void append_id_tail(reply_buffer &io)
{
    reply_append(io, io.text.size() == io.part_start ? "{\"id\":1}" : ",\"id\":1}");
}

} // namespace

void api_join_tail(reply_buffer &io, bool isjson)
{
    if (io.section_open) {
        reply_append(io, "]");
        io.section_open = false;
    }
    if (isjson) {
        append_id_tail(io);
        reply_append(io, "]");
    }
}

void api_close_reply(reply_buffer &io, bool isjson)
{
    if (io.section_open) {
        reply_append(io, "]");
        io.section_open = false;
    }
    if (isjson)
        append_id_tail(io);
}
