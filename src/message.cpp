#include "message.hpp"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace sepcheck {
namespace {

std::string what(const Error &e) {
    switch (e.item) {
    case Item::count_a:
        return "the count of group A";
    case Item::count_b:
        return "the count of group B";
    case Item::number_a:
    case Item::number_b:
        break;
    }
    return "number " + std::to_string(e.index) + " of " + std::to_string(e.count) + " in group " +
           (e.item == Item::number_a ? "A" : "B");
}

// The token as a message shows it: escaped, and cut with "..." where it
// went on past what was kept.
std::string shown(const Error &e) {
    const auto text = e.token();
    if (text.size() <= shown_text)
        return escape(text);
    return escape(text.substr(0, shown_text)) + "...";
}

} // namespace

std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// The length of the printable character of the user's locale that `name`
// begins with, where it begins with one beyond ASCII; 0 otherwise, for a
// byte that is not valid there or a character that does not print.
std::size_t printable(std::string_view name) {
    std::mbstate_t state{};
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, name.data(), name.size(), &state);
    return n != 0 && n <= name.size() && std::iswprint(static_cast<wint_t>(wc)) ? n : 0;
}

std::string quote(std::string_view name) {
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_-+=.,:/@%^";
    // As GNU tools do: characters that print in the user's locale are shown
    // as they are and need no quotes of their own.
    bool bare = !name.empty();
    for (std::size_t i = 0; i < name.size() && bare;) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t n =
            c < 0x80 ? plain.find(name[i]) != std::string_view::npos : printable(name.substr(i));
        bare = n > 0;
        i += n;
    }
    if (bare)
        return std::string(name);
    std::string out = "'";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char ch = name[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\'') {
            out += "'\\''";
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else if (const std::size_t n = c < 0x80 ? 0 : printable(name.substr(i)); n > 0) {
            out += name.substr(i, n);
            i += n - 1;
        } else {
            char hex[12];
            std::snprintf(hex, sizeof hex, "'$'\\x%02X''", c);
            out += hex;
        }
    }
    return out + "'";
}

std::string describe(const Error &e, std::string_view name, std::uint64_t in_case, int reason) {
    std::string out =
        std::string(name) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": ";
    if (in_case > 0)
        out += "case " + std::to_string(in_case) + ": ";
    // Some editors begin a file with one; nothing is guessed, but the
    // message says what the bytes are.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    const bool marked = e.line == 1 && e.column == 1 && e.token().substr(0, bom.size()) == bom;
    switch (e.fault) {
    case Fault::unexpected:
        return out + "expected " + what(e) + ", found \"" + shown(e) + "\"" +
               (marked ? ": the input begins with a UTF-8 byte order mark" : "");
    case Fault::ended:
        return out + "input ended before " + what(e);
    case Fault::out_of_range:
        return out + what(e) + " is out of range: " + shown(e);
    case Fault::none:
    case Fault::unreadable:
        break;
    }
    return out + "cannot read " + what(e) + ": " + std::strerror(reason);
}

std::string explain(const Result &r) {
    const auto group = [](char name, bool empty, std::int32_t count, std::int32_t min,
                          std::int32_t max) {
        std::string line = std::string("group ") + name + ": ";
        if (empty)
            return line + "empty" + (count < 0 ? " (count " + std::to_string(count) + ")" : "") +
                   "\n";
        return line + std::to_string(count) + (count == 1 ? " number" : " numbers") +
               ", smallest " + std::to_string(min) + ", largest " + std::to_string(max) + "\n";
    };
    std::string out = group('A', r.empty_a(), r.count_a, r.min_a, r.max_a) +
                      group('B', r.empty_b(), r.count_b, r.min_b, r.max_b);

    if (r.empty_a() || r.empty_b()) {
        const char *which = r.empty_a() && r.empty_b() ? "both groups are empty"
                            : r.empty_a()              ? "group A is empty"
                                                       : "group B is empty";
        return out + "YES: " + which + ", and an empty group lies below any other\n";
    }
    const auto a_below = "the largest of group A (" + std::to_string(r.max_a) + ")";
    const auto b_below = "the largest of group B (" + std::to_string(r.max_b) + ")";
    const auto a_least = "the smallest of group A (" + std::to_string(r.min_a) + ")";
    const auto b_least = "the smallest of group B (" + std::to_string(r.min_b) + ")";
    if (r.max_a < r.min_b)
        return out + "YES: group A lies below group B: " + a_below + " is less than " + b_least +
               "\n";
    if (r.max_b < r.min_a)
        return out + "YES: group B lies below group A: " + b_below + " is less than " + a_least +
               "\n";
    return out + "NO: the groups overlap: " + a_below + " is not less than " + b_least + ", and " +
           b_below + " is not less than " + a_least + "\n";
}

} // namespace sepcheck
