// The fuzz target's inputs as recipes: a few bytes that grow into a long
// stream, so that the fuzzer, whose inputs stay a few kilobytes long, still
// reaches what only a long stream holds (the kernels' long runs of
// batches, the threads' piece edges at real sizes, white space longer than
// a buffer) with its errors and edges where the recipe puts them.
//
// An input that begins with the byte 0 is a recipe; any other is the
// stream itself, byte for byte. A recipe is that byte, the header (the
// way the stream is read, one byte each), then steps until the input
// ends; a step's missing bytes read as 0. Each step is a byte, its kind
// the byte modulo the kinds, then its own bytes:
//
//   text     n, then n bytes of the stream as they are
//   repeat   count, n, then n bytes, repeated count times
//   byte     count, then a byte, repeated count times (a number longer
//            than anything, leading zeros, stray bytes)
//   blank    count, then a byte: a run of one white space, of that length
//   number   one number, from a shape and four bytes
//   numbers  count, then a shape: that many numbers, each followed by
//            white space
//   case     count, count, then two shapes: the counts, then as many
//            numbers of group A and of group B (a shape's last byte may
//            put its count one off)
//   cut      a read of the stream ends here (where the way reads in cuts)
//   fault    a call, count, a fault, a byte: the stream is also read from a
//            file through the program's own I/O, where the call of that
//            kind (read, read at an offset, move of the place) that the
//            count modulo 256 gives (from 1: reads of at least 256 bytes
//            make no more of them on a stream), and up to two after it as
//            the byte says, fails (EIO),
//            is interrupted (EINTR), would block (EAGAIN) or comes short
//            (at most the byte's bytes, and 1)
//
// A count is two bytes, little-endian: below 0x8000 as it is, otherwise
// 64 times what is above 0x8000, so that two bytes reach two million.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace sepcheck::test::recipe {

// The bytes that say how the stream is read, in the order the header
// holds them.
struct Header {
    std::uint8_t buffer = 0; // the case reader's buffer
    std::uint8_t piece = 0;  // the threads' pieces
    std::uint8_t jobs = 0;   // and how many
    std::uint8_t thread_buffer = 0;
    std::uint8_t isa = 0;
    std::uint8_t choice = 0; // --all, in cuts, from a file, by threads, mapped, spread
    std::uint8_t stride = 0; // cuts every so many bytes, besides the recipe's own
    std::uint8_t bound = 0;  // how long the stream may grow
};

// A fault for the program's own I/O to meet, as the fault step says.
struct Fault {
    enum Call : std::uint8_t { read, read_at, move, calls } call = read;
    enum Kind : std::uint8_t { fails, interrupted, would_block, short_, kinds } kind = fails;
    std::size_t nth = 1;
    std::uint8_t times = 1;
    std::size_t most = 1; // for a short one
};

struct Stream {
    std::string bytes;
    std::vector<std::size_t> cuts; // increasing, inside the stream
    Header header;
    std::vector<Fault> faults;
};

// How long a stream may grow: 4 KiB where the header's byte is even, 12
// KiB where it is odd, and 24 KiB where its two low bits are set. The
// deepest path of the kernels needs the last: the AVX-512 form's batches
// without the fifth pair start only after sixteen batches of sixteen
// 53-byte windows and a probe, 14.4 KB into a group, and then need 432
// numbers left, 3.9 KB of eight-digit ones. A stream's time is its
// length, and most recipes grow to the bound. Longer ones cost more than
// their length: with bounds of 256 KiB and 1 MiB, every new count of a
// loop on a long stream was a new input to keep, and after seven minutes
// a seventh of the corpus was long and each input took 100 KB on average.
inline std::size_t most_bytes(std::uint8_t bound) {
    return (bound & 3) == 3 ? 24576 : bound & 1 ? 12288 : 4096;
}

enum Kind : std::uint8_t { text, repeat, byte, blank, number, numbers, kase, cut, fault, kinds };

class Cook {
  public:
    explicit Cook(std::string_view recipe) : in_(recipe) {}

    Stream run() {
        Header &h = out_.header;
        for (std::uint8_t *field : {&h.buffer, &h.piece, &h.jobs, &h.thread_buffer, &h.isa,
                                    &h.choice, &h.stride, &h.bound})
            *field = next();
        most_ = most_bytes(h.bound);
        out_.bytes.reserve(most_);
        while (at_ < in_.size() && out_.bytes.size() < most_)
            step();
        if (out_.bytes.size() > most_)
            out_.bytes.resize(most_);
        // Cuts every `stride` bytes, at most a few thousand of them: a
        // read costs the same however short.
        if (h.stride != 0) {
            const std::size_t stride = std::size_t{h.stride} * h.stride;
            for (std::size_t at = stride; at < out_.bytes.size() && out_.cuts.size() < 4096;
                 at += stride)
                out_.cuts.push_back(at);
        }
        std::sort(out_.cuts.begin(), out_.cuts.end());
        out_.cuts.erase(std::unique(out_.cuts.begin(), out_.cuts.end()), out_.cuts.end());
        while (!out_.cuts.empty() && out_.cuts.back() >= out_.bytes.size())
            out_.cuts.pop_back();
        return out_;
    }

  private:
    std::uint8_t next() { return at_ < in_.size() ? static_cast<std::uint8_t>(in_[at_++]) : 0; }
    std::size_t count() {
        const std::size_t low = next();
        const std::size_t v = low | std::size_t{next()} << 8;
        return v < 0x8000 ? v : (v - 0x8000) * 64;
    }
    std::string_view take(std::size_t n) {
        const std::string_view s = in_.substr(std::min(at_, in_.size()), n);
        at_ += s.size();
        return s;
    }
    std::size_t room() const { return most_ - std::min(most_, out_.bytes.size()); }

    // How numbers look: a shape is three bytes. The first: the most digits
    // (1 to 12) in its low four bits, the signs (none, all '-', some '-',
    // some '+' or '-') in the two above; the second: the white space after
    // each number in its low three bits, how many of it (1 to 4) in the
    // two above, and at its top bit every number of the most digits; the
    // third seeds the digits, and its top two bits put one to three
    // leading zeros (01) or the values at the edges of the range (10)
    // instead.
    struct Shape {
        int digits = 1;
        int signs = 0;
        char space = ' ';
        int spaces = 1;
        bool exact = false;
        int zeros = 0;
        bool edges = false;
        std::uint64_t seed = 1;
    };
    Shape shape() {
        const std::uint8_t a = next(), b = next(), c = next();
        Shape s;
        s.digits = 1 + (a & 15) % 12;
        s.signs = a >> 4 & 3;
        s.space = " \t\n\v\f\r"[(b & 7) % 6];
        s.spaces = 1 + (b >> 3 & 3);
        s.exact = b & 0x80;
        s.zeros = c >> 6 == 1 ? 1 + c % 3 : 0;
        s.edges = c >> 6 == 2;
        // splitmix64's finish, so that near seeds give unlike digits
        std::uint64_t z = 0x9E3779B97F4A7C15u * (c + 1u);
        z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9u;
        z = (z ^ z >> 27) * 0x94D049BB133111EBu;
        s.seed = (z ^ z >> 31) | 1;
        return s;
    }

    // xorshift: the digits need only look arbitrary.
    std::uint64_t random(Shape &s) {
        s.seed ^= s.seed << 13;
        s.seed ^= s.seed >> 7;
        s.seed ^= s.seed << 17;
        return s.seed;
    }

    void put(Shape &s, std::uint64_t r) {
        std::string &o = out_.bytes;
        const bool minus = s.signs == 1 || (s.signs >= 2 && (r >> 60 & 1));
        if (minus)
            o += '-';
        else if (s.signs == 3 && (r >> 61 & 1))
            o += '+';
        if (s.edges) {
            static constexpr std::string_view edges[] = {
                "2147483647", "2147483648", "2147483649", "0",         "4294967296",
                "9999999999", "99999999",   "100000000",  "999999999", "1000000000"};
            o += edges[r % std::size(edges)];
            return;
        }
        o.append(static_cast<std::size_t>(s.zeros), '0');
        const int digits = s.exact ? s.digits : 1 + static_cast<int>((r >> 32) % s.digits);
        std::uint64_t low = 1;
        for (int i = 1; i < digits; ++i)
            low *= 10;
        std::uint64_t v = digits == 1 ? r % 10 : low + r % (9 * low);
        char text[20];
        char *at = std::end(text);
        do
            *--at = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        o.append(at, std::end(text));
    }

    void run_of(Shape &s, std::size_t n) {
        for (std::size_t i = 0; i < n && room() > 0; ++i) {
            put(s, random(s));
            out_.bytes.append(static_cast<std::size_t>(s.spaces), s.space);
        }
    }

    void step() {
        std::string &o = out_.bytes;
        switch (next() % kinds) {
        case text: {
            const std::size_t n = next();
            o += take(n);
            break;
        }
        case repeat: {
            const std::size_t k = count();
            const std::string_view token = take(next());
            if (token.empty())
                break;
            for (std::size_t i = 0; i < k && room() > 0; ++i)
                o += token;
            break;
        }
        case byte: {
            const std::size_t k = count();
            o.append(std::min(k, room()), static_cast<char>(next()));
            break;
        }
        case blank: {
            const std::size_t k = count();
            o.append(std::min(k, room()), " \t\n\v\f\r"[next() % 6]);
            break;
        }
        case number: {
            Shape s = shape();
            std::uint64_t r = 0;
            for (int i = 0; i < 4; ++i)
                r = r << 8 | next();
            put(s, r * 0x9E3779B97F4A7C15u);
            break;
        }
        case numbers: {
            const std::size_t k = count();
            Shape s = shape();
            run_of(s, k);
            break;
        }
        case kase: {
            const std::size_t a = count(), b = count();
            Shape sa = shape(), sb = shape();
            // One group in four says one number more than it holds, and
            // one in four one fewer, so that a group ends early or late.
            const auto said = [](std::size_t n, const Shape &s) {
                const std::uint64_t r = s.seed >> 62;
                return std::to_string(r == 1 ? n + 1 : r == 2 && n > 0 ? n - 1 : n);
            };
            o += said(a, sa) + ' ' + said(b, sb) + '\n';
            run_of(sa, a);
            run_of(sb, b);
            break;
        }
        case cut:
            out_.cuts.push_back(o.size());
            break;
        case fault: {
            Fault f;
            f.call = static_cast<Fault::Call>(next() % Fault::calls);
            f.nth = 1 + count() % 256;
            f.kind = static_cast<Fault::Kind>(next() % Fault::kinds);
            const std::uint8_t b = next();
            f.times = static_cast<std::uint8_t>(1 + b % 3);
            f.most = 1 + b;
            out_.faults.push_back(f);
            break;
        }
        }
    }

    std::string_view in_;
    std::size_t at_ = 1; // past the byte that says this is a recipe
    std::size_t most_ = 0;
    Stream out_;
};

inline bool is_recipe(std::string_view input) {
    return !input.empty() && input[0] == '\0';
}

inline Stream cook(std::string_view recipe) {
    return Cook(recipe).run();
}

} // namespace sepcheck::test::recipe
