// A stand-in for the map-engine library that the mod loader loads into the game process. It keeps
// the exports, signatures, record layouts, flag bits and result conventions the client relies on.
// Exports prefixed mfg_standin_ steer it (query answer, results, the hovered marker) and show what
// the client sent; they are unknown to the client. A variant build lacks the hover copy, as the
// stock builds do.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Answers the client's calls from one shared state object instead of doing map work. The control
// exports write the canned query record, hover record and result codes; the client exports hand
// them back. The two setters keep no entries: they turn their arguments into a log line, which the
// take call later drains. Each export holds the state's mutex for its whole access, so calls from
// different threads see complete records.
#define KS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Decimal text without std::to_string, whose template helpers would become exports of their own.
std::string num(unsigned long long value) {
    // The largest 64-bit value has 20 digits, so with the terminator it needs 21 bytes and is
    // never cut short.
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, "%llu", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

struct QueryRecord {
    std::uint32_t version, size, flags, hover_size;
};
struct LotStyle {
    std::uint32_t table, row, style;
};
struct CheckState {
    std::uint32_t kind, target, bits;
};
struct HoverRecord {
    std::uint32_t size, state;
    std::uint64_t generation, handle;
    std::uint32_t original_flag, lot_table, lot_row, source_age;
};
// These sizes are part of the binary interface, and log_set also relies on an entry being exactly
// three 32-bit words.
static_assert(sizeof(QueryRecord) == 16 && sizeof(LotStyle) == 12 && sizeof(CheckState) == 12);
// 40 is 2*4 + 2*8 + 4*4: the two leading words keep the 64-bit fields aligned, so there is no
// padding.
static_assert(sizeof(HoverRecord) == 40 && alignof(LotStyle) == 4);

struct Library {
    std::mutex mutex;
    QueryRecord query{1, 16, 0xF, 40};
    std::int32_t query_result = 0;
    std::int32_t set_result = 0;
    std::int32_t hover_result = 0;
    HoverRecord hover{40, 0, 1, 0, 0, 0, 0, 0};
    std::string log;
};

Library& lib() {
    static Library l;
    return l;
}

// The caller must already hold the mutex, which is not recursive.
void append(Library& l, const std::string& line) {
    l.log += line;
    l.log += '\n';
}

// One entry {1,2,3} sent with ttl 500 gives "lot_styles abi=1 entries=set count=1 ttl=500
// [1,2,3]".
template <class Entry>
void log_set(Library& l, const char* what, std::uint32_t abi, const Entry* entries, std::uint64_t count,
             std::uint32_t ttl) {
    std::string line = std::string(what) + " abi=" + num(abi) + " entries=" + (entries ? "set" : "null") +
                       " count=" + num(count) + " ttl=" + num(ttl);
    // At most 16 entries are written out, while count is logged as received; a null pointer lists
    // none.
    for (std::uint64_t i = 0; entries != nullptr && i < count && i < 16; ++i) {
        const auto* e = reinterpret_cast<const std::uint32_t*>(&entries[i]);
        line += " [" + num(e[0]) + "," + num(e[1]) + "," + num(e[2]) + "]";
    }
    append(l, line);
}

}  // namespace

KS_EXPORT std::int32_t MFG_TY_QUERY_V1(std::uint32_t abi, QueryRecord* out, std::uint32_t out_size) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    // Arguments are checked before the configured result, so a malformed call gets -1 whatever a
    // test has set.
    if (abi != 1 || out == nullptr || out_size != sizeof(QueryRecord)) return -1;
    if (l.query_result != 0) return l.query_result;
    *out = l.query;
    return 0;
}

KS_EXPORT std::int32_t MFG_TY_SET_LOT_STYLES_V1(std::uint32_t abi, const LotStyle* entries, std::uint64_t count,
                                                 std::uint32_t ttl_ms) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    log_set(l, "lot_styles", abi, entries, count, ttl_ms);
    // The configured result is applied after logging, so a call answered with an error still shows
    // up in the log.
    return l.set_result;
}

KS_EXPORT std::int32_t MFG_TY_SET_CHECK_STATES_V1(std::uint32_t abi, const CheckState* entries, std::uint64_t count,
                                                   std::uint32_t ttl_ms) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    log_set(l, "check_states", abi, entries, count, ttl_ms);
    return l.set_result;
}

#ifndef KS_STANDIN_NO_HOVER
KS_EXPORT std::int32_t MFG_TY_COPY_HOVER_V1(HoverRecord* out, std::uint32_t out_size) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    if (out == nullptr || out_size != sizeof(HoverRecord)) return -1;
    // A non-zero result leaves the caller's record untouched.
    if (l.hover_result != 0) return l.hover_result;
    *out = l.hover;
    return 0;
}
#endif

// ---- controls ----

KS_EXPORT void mfg_standin_reset() {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    // Repeats the initial values in Library; change both together.
    l.query = QueryRecord{1, 16, 0xF, 40};
    l.query_result = l.set_result = l.hover_result = 0;
    l.hover = HoverRecord{40, 0, 1, 0, 0, 0, 0, 0};
    l.log.clear();
}
KS_EXPORT void mfg_standin_set_query(std::uint32_t version, std::uint32_t size, std::uint32_t flags,
                                     std::uint32_t hover_size) {
    std::lock_guard g(lib().mutex);
    // Stored unchecked, so a test can announce a size other than the 16 bytes really copied.
    lib().query = QueryRecord{version, size, flags, hover_size};
}
KS_EXPORT void mfg_standin_set_results(std::int32_t query, std::int32_t set, std::int32_t hover) {
    std::lock_guard g(lib().mutex);
    lib().query_result = query;
    lib().set_result = set;
    lib().hover_result = hover;
}
KS_EXPORT void mfg_standin_set_hover(std::uint32_t size, std::uint32_t state, std::uint64_t generation,
                                     std::uint64_t handle, std::uint32_t original_flag, std::uint32_t lot_table,
                                     std::uint32_t lot_row, std::uint32_t source_age) {
    std::lock_guard g(lib().mutex);
    lib().hover = HoverRecord{size, state, generation, handle, original_flag, lot_table, lot_row, source_age};
}
// Every set call since the last reset or take, one line each.
KS_EXPORT std::size_t mfg_standin_take_calls(char* out, std::size_t room) {
    std::lock_guard g(lib().mutex);
    auto& log = lib().log;
    const std::size_t n = log.size();
    // The text needs n + 1 bytes. If room is too small or out is null, the log is kept and only
    // its length returned, so a caller can ask for the size first and then retry.
    if (out != nullptr && room > n) {
        std::memcpy(out, log.data(), n);
        out[n] = '\0';
        log.clear();
    }
    return n;
}
