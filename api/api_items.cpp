// Item lists and their two printers. A printer builds the whole block in a
// pooled text buffer first and appends it to the reply in one go; the
// buffers live in the "StrBufs" k-list and keep their grown size, so a
// steady stream of requests allocates no new print buffers.
#include "api/api_items.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "api/api_klist.h"
#include "common/general/utf8_sequence.h"
#include "core/log.h"
#include "pool/protocol_util.h" // format_text

namespace {

// One pooled print buffer. It grows in whole 4 KiB steps, always at least
// one step, and never shrinks.
struct string_buffer {
    std::string text;
    size_t capacity = 0;
};

std::unique_ptr<k_list<string_buffer>> strbufs;
constexpr const char *STRBUFS_NAME = "StrBufs";

void strbuf_append(string_buffer &buf, std::string_view add)
{
    size_t length = buf.text.size();
    if (buf.capacity < length + add.size() + 1) {
        size_t step = (add.size() + 1 + 4096) / 4096 * 4096;
        buf.capacity += step;
        buf.text.reserve(buf.capacity);
    }
    buf.text.append(add);
}

// Width of the private copy of each type; 0 for the three text types.
constexpr size_t type_width[API_TYPE_COUNT] = {
    0, 0, 0,    // escape, string, const
    1, 2, 2,    // uint8, int16, uint16
    4, 4, 4, 4, // int, uint, uint32, hex32
    8, 8, 8, 8, // uint64, int64, double, elapsed
    1, 8, 4,    // bool, timeval, time
    8, 8, 4,    // mhs, mhtotal, temp
    8, 8, 4,    // utility, freq, volts
    8, 8, 8, 4, // hs, diff, percent, avg
};

bool valid_type(int type) { return type >= 0 && type < API_TYPE_COUNT; }

template <typename T> T raw_as(const api_item &item)
{
    T value;
    memcpy(&value, item.raw, sizeof value);
    return value;
}

// The value of one item as the printers write it, without JSON quotes.
std::string item_value(const api_item &item)
{
    switch (item.type) {
    case API_STRING:
    case API_CONST:
        return item.text;
    case API_UINT8:
        return format_text("%u", static_cast<unsigned>(raw_as<uint8_t>(item)));
    case API_INT16:
        return format_text("%d", static_cast<int>(raw_as<int16_t>(item)));
    case API_UINT16:
        return format_text("%u", static_cast<unsigned>(raw_as<uint16_t>(item)));
    case API_INT:
        return format_text("%d", raw_as<int32_t>(item));
    case API_UINT:
    case API_UINT32:
        return format_text("%u", raw_as<uint32_t>(item));
    case API_HEX32:
        return format_text("0x%08x", raw_as<uint32_t>(item));
    case API_UINT64:
        return format_text("%llu", static_cast<unsigned long long>(raw_as<uint64_t>(item)));
    case API_INT64:
        return format_text("%lld", static_cast<long long>(raw_as<int64_t>(item)));
    case API_DOUBLE:
        return format_text("%f", raw_as<double>(item));
    case API_ELAPSED:
        return format_text("%.0f", raw_as<double>(item));
    case API_BOOL:
        return raw_as<uint8_t>(item) ? "true" : "false";
    case API_TIMEVAL:
        return format_text("%ld.%06ld", static_cast<long>(raw_as<int32_t>(item)),
                           static_cast<long>(raw_as<std::array<int32_t, 2>>(item)[1]));
    case API_TIME:
        return format_text("%lu", static_cast<unsigned long>(raw_as<uint32_t>(item)));
    case API_MHS:
    case API_UTILITY:
    case API_FREQ:
        return format_text("%.2f", raw_as<double>(item));
    case API_MHTOTAL:
        return format_text("%.4f", raw_as<double>(item));
    case API_TEMP:
        return format_text("%.2f", static_cast<double>(raw_as<float>(item)));
    case API_VOLTS:
    case API_AVG:
        return format_text("%.3f", static_cast<double>(raw_as<float>(item)));
    case API_HS:
        return format_text("%.15f", raw_as<double>(item));
    case API_DIFF:
        return format_text("%.8f", raw_as<double>(item));
    case API_PERCENT:
        return format_text("%.4f", raw_as<double>(item) * 100.0);
    default:
        applog(LOG_LEVEL_ERR, "API: unknown2 data type %d ignored", item.type);
        return "Unknown";
    }
}

bool quoted_in_json(int type)
{
    return type == API_ESCAPE || type == API_STRING || type == API_CONST || type == API_HEX32 ||
           !valid_type(type);
}

} // namespace

std::string escape_string(std::string_view text, bool isjson)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!isjson) {
            if (c == ',' || c == '=' || c == '|' || c == '\\')
                out.push_back('\\');
            out.push_back(c);
            i++;
            continue;
        }
        // JSON: besides the quote and the backslash, control characters and
        // bytes that are not UTF-8 cannot stand in a JSON string; a client
        // can send either in a command name that a joined reply echoes.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
            i++;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += format_text("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            i++;
        } else if (size_t n = utf8_sequence(text.substr(i))) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\\ufffd";
            i++;
        }
    }
    return out;
}

void api_add_data_full(api_list &root, const char *name, int type, const void *data)
{
    api_item item;
    item.name = name;
    if (data == nullptr) {
        item.type = API_CONST;
        item.text = "(null)";
    } else if (!valid_type(type)) {
        applog(LOG_LEVEL_ERR, "API: unknown1 data type %d ignored", type);
        item.type = API_STRING;
        item.text = "Unknown";
    } else {
        item.type = type;
        if (type_width[type] == 0)
            item.text = static_cast<const char *>(data);
        else
            memcpy(item.raw, data, type_width[type]);
    }
    root.push_back(std::move(item));
}

namespace {

void add_text(api_list &root, const char *name, int type, std::string_view text)
{
    api_item item;
    item.name = name;
    item.type = type;
    item.text.assign(text);
    root.push_back(std::move(item));
}

} // namespace

void api_add_escape(api_list &r, const char *n, std::string_view t) { add_text(r, n, API_ESCAPE, t); }
void api_add_string(api_list &r, const char *n, std::string_view t) { add_text(r, n, API_STRING, t); }
void api_add_const(api_list &r, const char *n, std::string_view t) { add_text(r, n, API_CONST, t); }
void api_add_uint8(api_list &r, const char *n, uint8_t v) { api_add_data_full(r, n, API_UINT8, &v); }
void api_add_int16(api_list &r, const char *n, int16_t v) { api_add_data_full(r, n, API_INT16, &v); }
void api_add_uint16(api_list &r, const char *n, uint16_t v) { api_add_data_full(r, n, API_UINT16, &v); }
void api_add_int(api_list &r, const char *n, int v) { api_add_data_full(r, n, API_INT, &v); }
void api_add_uint(api_list &r, const char *n, unsigned v) { api_add_data_full(r, n, API_UINT, &v); }
void api_add_uint32(api_list &r, const char *n, uint32_t v) { api_add_data_full(r, n, API_UINT32, &v); }
void api_add_hex32(api_list &r, const char *n, uint32_t v) { api_add_data_full(r, n, API_HEX32, &v); }
void api_add_uint64(api_list &r, const char *n, uint64_t v) { api_add_data_full(r, n, API_UINT64, &v); }
void api_add_int64(api_list &r, const char *n, int64_t v) { api_add_data_full(r, n, API_INT64, &v); }
void api_add_double(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_DOUBLE, &v); }
void api_add_elapsed(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_ELAPSED, &v); }
void api_add_bool(api_list &r, const char *n, bool v)
{
    uint8_t byte = v ? 1 : 0;
    api_add_data_full(r, n, API_BOOL, &byte);
}
void api_add_timeval(api_list &r, const char *n, int32_t seconds, int32_t microseconds)
{
    std::array<int32_t, 2> tv{seconds, microseconds};
    api_add_data_full(r, n, API_TIMEVAL, tv.data());
}
void api_add_time(api_list &r, const char *n, uint32_t v) { api_add_data_full(r, n, API_TIME, &v); }
void api_add_mhs(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_MHS, &v); }
void api_add_mhtotal(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_MHTOTAL, &v); }
void api_add_temp(api_list &r, const char *n, float v) { api_add_data_full(r, n, API_TEMP, &v); }
void api_add_utility(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_UTILITY, &v); }
void api_add_freq(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_FREQ, &v); }
void api_add_volts(api_list &r, const char *n, float v) { api_add_data_full(r, n, API_VOLTS, &v); }
void api_add_hs(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_HS, &v); }
void api_add_diff(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_DIFF, &v); }
void api_add_percent(api_list &r, const char *n, double v) { api_add_data_full(r, n, API_PERCENT, &v); }
void api_add_avg(api_list &r, const char *n, float v) { api_add_data_full(r, n, API_AVG, &v); }

void api_create_strbufs()
{
    if (!strbufs)
        strbufs = k_new_list<string_buffer>(STRBUFS_NAME, 2, 0, false);
}

void print_data(reply_buffer &io, api_list &root, bool isjson, bool precom)
{
    api_create_strbufs();
    k_item<string_buffer> *item = strbufs ? k_unlink_head(*strbufs) : nullptr;
    // Without a pooled buffer (memory is out) the block is still printed,
    // through a buffer of its own.
    string_buffer spare;
    string_buffer &buf = item ? item->data : spare;
    buf.text.clear();

    if (precom)
        strbuf_append(buf, ",");
    if (isjson)
        strbuf_append(buf, "{");
    bool first = true;
    for (const api_item &it : root) {
        if (!first)
            strbuf_append(buf, ",");
        first = false;
        if (isjson) {
            strbuf_append(buf, "\"");
            strbuf_append(buf, escape_string(it.name, true));
            strbuf_append(buf, "\":");
        } else {
            // Names are escaped in plain text too: some come from a pool
            // (the reject reasons), and a "," "=" or "|" in one would split
            // the block and corrupt the reply for every client parsing it.
            strbuf_append(buf, escape_string(it.name, false));
            strbuf_append(buf, "=");
        }
        // Texts from the configuration (a pool's URL or user, the version
        // file) are printed as they are; in JSON they still get the escapes
        // without which the reply would not parse. Ordinary texts need none,
        // so they come out unchanged.
        bool escaped = it.type == API_ESCAPE ||
                       (isjson && (it.type == API_STRING || it.type == API_CONST));
        std::string value = escaped ? escape_string(it.text, isjson) : item_value(it);
        bool quote = isjson && quoted_in_json(it.type);
        if (quote)
            strbuf_append(buf, "\"");
        strbuf_append(buf, value);
        if (quote)
            strbuf_append(buf, "\"");
    }
    strbuf_append(buf, isjson ? "}" : "|");
    root.clear();

    reply_append(io, buf.text);
    if (item)
        k_add_head(*strbufs, item);
}
