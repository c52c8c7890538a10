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

namespace {

// What a byte of a name asks of the quoting, as GNU's shell-escape style
// sees it.
struct Look {
    bool quoted = false;   // the name cannot be shown bare
    bool escaped = false;  // shown as $'\n' or $'\ooo'
    bool in_double = true; // shows as it is inside double quotes too
};

Look look(std::string_view name, std::size_t i) {
    constexpr std::string_view safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789%+,-./]_@";
    const char c = name[i];
    Look l;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        l = {true, true, false};
    else if (safe.find(c) != std::string_view::npos)
        l = {false, false, true};
    // A colon would read as the end of the name in "NAME:LINE:COLUMN".
    else if (c == ' ' || c == '\'' || c == ':')
        l = {true, false, true};
    // A shell takes these as its own only at the start of a word, or alone.
    else if (c == '#' || c == '~')
        l = {i == 0, false, i == 0};
    else if (c == '{' || c == '}')
        l = {name.size() == 1, false, name.size() == 1};
    else
        l = {true, false, false}; // ! " $ & ( ) * ; < = > ? [ \ ^ ` |
    return l;
}

// The escape for a byte that does not print: C's name for the common
// control characters, octal for the rest.
void escape_byte(unsigned char c, std::string &out) {
    constexpr std::string_view named = "\aa\bb\ff\nn\rr\tt\vv";
    for (std::size_t k = 0; k < named.size(); k += 2)
        if (named[k] == static_cast<char>(c)) {
            out += '\\';
            out += named[k + 1];
            return;
        }
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    out += octal;
}

} // namespace

std::string quote(std::string_view name, bool always) {
    // Each byte's look; a character of the user's locale beyond ASCII that
    // prints is shown as it is, a byte that is not one is escaped.
    bool quoted = always || name.empty();
    bool apostrophe = false, doubles = true;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n =
            static_cast<unsigned char>(name[i]) < 0x80 ? 1 : printable(name.substr(i));
        const Look l = n == 0 ? Look{true, true, false} : n > 1 ? Look{} : look(name, i);
        quoted = quoted || l.quoted;
        doubles = doubles && l.in_double;
        apostrophe = apostrophe || name[i] == '\'';
        i += n == 0 ? 1 : n;
    }
    if (!quoted)
        return std::string(name);
    // As GNU does, a name with a quote in it and nothing that double quotes
    // would change goes in double quotes: "it's".
    if (apostrophe && doubles)
        return '"' + std::string(name) + '"';
    // Single quotes, with a quote as '\'' and each run of bytes that do not
    // print in one $'...': 'caf'$'\303\251''.txt'.
    std::string out = "'";
    bool escaping = false;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t n =
            c < 0x80 ? (c < 0x20 || c == 0x7f ? 0 : 1) : printable(name.substr(i));
        if (c == '\'') {
            out += "'\\''";
            escaping = false;
        } else if (n == 0) {
            if (!escaping)
                out += "'$'";
            escaping = true;
            escape_byte(c, out);
        } else {
            if (escaping)
                out += "''";
            escaping = false;
            out += name.substr(i, n);
        }
        i += n == 0 ? 1 : n;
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
