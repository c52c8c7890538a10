// libFuzzer target: any bytes, or the long stream a recipe of a few bytes
// makes (recipe.hpp), read in one piece and cut into reads at offsets drawn
// from the bytes themselves, with the kernel for every instruction set that
// runs here and with none, must give the reference model's outcome every
// way; and read as a stream of cases by the case reader, with --all and
// without, from a pipe, a file and by threads, the model's cases and the
// model's place after them. An input that begins with the byte 1 runs the
// program itself in this process instead, from its command line to its
// exit status (program_disagreement).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "input.hpp"
#include "message.hpp"
#include "model.hpp"
#include "os.hpp"
#include "program.hpp"
#include "progress.hpp"
#include "recipe.hpp"

using namespace sepcheck;
using namespace sepcheck::test;

namespace {

// A buffer's size from a byte: mostly a few bytes, so that numbers and
// cases cross buffers, and now and then the sizes the program uses.
std::size_t buffer_size(std::uint8_t b, std::size_t small) {
    constexpr std::size_t large[] = {4096, 65536, std::size_t{1} << 18};
    return b >= 0xF0 ? large[b % 3] : 1 + b % small;
}

// Whether an input is one of a fixed share of them, one in 2^`bits`, by
// `bits` of a hash of all its bytes (FNV-1a) from `from` on: any change to
// them draws again. Runs by threads and at a terminal give coverage that
// varies with timing, so the fuzzer keeps many of them and mutates them
// into more. Chosen by a byte of the input alone, which a mutation seldom
// changes, runs by threads were 1 in 8 of the choices but half the case
// reader's inputs kept by an hour's campaign and a quarter of all runs,
// at 3 threads each; runs at a terminal 12 % of the corpus and 8.5 % of
// the runs, at 2 threads each. AddressSanitizer keeps a record of every
// thread for good: at 0.87 threads a run, memory grew 11 MB a minute at
// 2,000 runs a second.
bool drawn(std::string_view raw, unsigned from, unsigned bits) {
    std::uint64_t h = 0xCBF29CE484222325u;
    for (const char c : raw)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    return (h >> from & ((std::uint64_t{1} << bits) - 1)) == 0;
}

// A file of the fuzzer's own in TMPDIR (or /tmp), made and opened: its
// path is left in `name`. Every input writes and truncates such files, so
// a memory file system in TMPDIR keeps that off the disk, where a file
// system mounted with online discard makes each truncation wait.
int scratch_file(std::string &name) {
    const char *dir = std::getenv("TMPDIR");
    name = std::string(dir && *dir ? dir : "/tmp") + "/sepcheck-fuzz-XXXXXX";
    return mkstemp(name.data());
}

// The stream and where it is cut; for a plain input, the input itself.
struct Input {
    std::string_view bytes;
    std::vector<std::size_t> cuts;
    recipe::Header header;
};

Input plain(const std::uint8_t *data, std::size_t size) {
    Input in;
    in.bytes = {reinterpret_cast<const char *>(data), size};
    // The cuts fall where a simple walk over the bytes puts them, so that
    // every input brings its own way of splitting.
    std::size_t at = 0;
    for (std::size_t i = 0; i < size; i += 7) {
        at += 1 + data[i] % 11;
        if (at < size)
            in.cuts.push_back(at);
    }
    const auto byte = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };
    in.header = {byte(0), byte(1), byte(2), byte(3), byte(4), byte(size / 2), 0, 0};
    return in;
}

void fail(std::string_view raw, const Input &in, const char *as, const std::string &d) {
    // A long stream is shown by its head; the recipe remakes it.
    constexpr std::size_t shown = 4096;
    std::fprintf(stderr, "%s\"%s\"%s\n%scut into %zu reads\n%s",
                 raw.size() == in.bytes.size() ? "input " : "stream ",
                 escape(in.bytes.substr(0, shown)).c_str(),
                 in.bytes.size() > shown
                     ? ("... (" + std::to_string(in.bytes.size()) + " bytes)").c_str()
                     : "",
                 as, in.cuts.size() + 1, d.c_str());
    std::abort();
}

// The reading of `input` from a file through the program's own I/O, with
// the recipe's faults in the OS layer's seam: an interrupted call, a read
// that would block and one that comes short change nothing; a failure
// (EIO) ends the reading at the case it strikes, unanswered, after the
// model's cases before it.
std::string faulty_disagreement(std::string_view input, const std::vector<Expected> &every,
                                const Way &way, Reading reading,
                                const std::vector<recipe::Fault> &faults) {
    std::string name;
    const int made = scratch_file(name);
    if (made >= 0)
        unlink(name.c_str()); // gone once closed, as std::tmpfile's is
    std::FILE *f = made >= 0 ? fdopen(made, "w+") : nullptr;
    if (!f && made >= 0)
        close(made);
    if (!f || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fflush(f) != 0)
        return "cannot write a file to read";
    std::rewind(f);
    const int fd = fileno(f);
    static progress::Meter meter(false);
    input::Descriptor device(fd, true, true, meter);
    // Mapped where the reading says, however small the file: the threads'
    // reading ahead of a mapped file is fuzzed too.
    input::Positioned file(fd, 0, input.size(), reading.mapped, meter, 0);
    std::vector<os::seam::Fault> broken;
    for (const recipe::Fault &r : faults) {
        constexpr os::seam::Call calls[] = {os::seam::Call::read, os::seam::Call::read_at,
                                            os::seam::Call::move};
        constexpr int errors[] = {EIO, EINTR, EAGAIN, 0};
        os::seam::Fault b;
        b.call = calls[r.call];
        b.nth = r.nth;
        b.times = r.times;
        b.error = errors[r.kind];
        // Only a read waits where it would block, and a move has no bytes
        // to come short of: those are interrupted instead.
        if ((b.error == EAGAIN && r.call != recipe::Fault::read) ||
            (b.error == 0 && r.call == recipe::Fault::move))
            b.error = EINTR;
        b.most = r.most;
        broken.push_back(b);
    }
    reading.seekable = true;
    reading.cut = false; // the file gives what it has
    // Reads of at least 256 bytes, so that the faults' calls are few enough
    // to meet: a stream in reads of a few bytes made a thousand calls to
    // the system, and took a third of the fuzzer's time.
    Way large = way;
    large.buffer = std::max<std::size_t>(way.buffer, 256);
    parallel::Plan plan = *way.plan;
    plan.buffer = std::max<std::size_t>(plan.buffer, 256);
    large.plan = &plan;
    std::string d;
    {
        const os::seam::Faults seam(broken);
        const auto place = [fd] { return static_cast<std::size_t>(os::place(fd)); };
        d = read_cases(input, reading.all ? every : model_cases(input, false), large, reading,
                       device, file, place, EIO);
    }
    std::fclose(f);
    return d.empty() ? d : d + "\n";
}

// The program itself, run in this process as main runs it, for an input
// that begins with the byte 1: its command line from the next bytes, its
// standard input a regular file that holds the stream the rest makes (a
// recipe's header and steps), standard output and error files of their
// own, and a fault in the OS layer's seam. So options, messages, the
// answers as written and their failures are fuzzed too. Each run costs a
// few dozen calls to the system, and -p a thread; such inputs are few.
//
//   flags   -a, -v, -p (where two bits of isa say so too), --no-mmap,
//           -j N, the long forms of them, the input named as a file
//           rather than as -, a second input
//   jobs    N of -j
//   isa     SEPCHECK_ISA: unset, a name, an unknown name; what the second
//           input is: a file that is not there, -, the same file, a
//           directory; and two bits for -p
//   words   how many words of the next bytes (a length, then its bytes)
//           come before the inputs
//   fault   none, or a write to standard output that fails, comes short,
//           is interrupted or would block, a read that fails or comes
//           short, a write to standard error that fails, a move of the
//           place (standard input given back) that fails or is
//           interrupted; then which call of its kind, and how many
//
// Where the command line is plain and any fault is one the program rides
// out, the answers written and the exit status must be the model's; a
// failing write or read may only cut the answers short, with status 1.
struct Files {
    std::string path[3]; // standard input, output, error
    int fd[3] = {-1, -1, -1};
    int saved[3] = {-1, -1, -1}; // the fuzzer's own
    Files() {
        for (int i = 0; i < 3; ++i) {
            fd[i] = scratch_file(path[i]);
            saved[i] = dup(i);
        }
        // A sanitizer's report goes where the fuzzer's own output goes, not
        // to a file of the program's standard error.
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(saved[2])));
    }
    ~Files() {
        for (const std::string &p : path)
            unlink(p.c_str());
    }
    std::string text(int i) const {
        std::string out;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fd[i], chunk, sizeof chunk, at);
            if (n <= 0)
                return out;
            out.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }
};

struct Ran {
    int status = 0;
    std::string out, err;
};

// A pseudo-terminal for the program's standard error, where the meter
// draws its line: raw, so that the bytes come through as written, with a
// thread that reads what comes so that a long run never fills it. After
// a run a byte the program never writes marks its end. Made once and kept
// to the end of the process.
class Terminal {
  public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            std::abort();
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        termios raw = {};
        if (slave_ < 0 || tcgetattr(slave_, &raw) != 0)
            std::abort();
        cfmakeraw(&raw);
        if (tcsetattr(slave_, TCSANOW, &raw) != 0)
            std::abort();
        reader_ = std::thread([this] { drain(); });
        // A run lasts a tenth of a millisecond or so, less than a wait
        // for the clock takes: the line is redrawn as often as it can be,
        // a few times a run, as it is in a long one.
        progress::redraw_every(std::chrono::microseconds(0));
    }
    int slave() const { return slave_; }
    // The width the terminal says it has (0: it does not say), and, once
    // the line is drawn, `narrower` (where not 0), as a window made
    // narrower under a running program is.
    void size(unsigned short columns, unsigned short narrower) {
        resize(columns);
        std::lock_guard<std::mutex> lock(mutex_);
        narrower_ = narrower;
        seen_.clear();
    }
    // All the program wrote to it.
    std::string written() {
        if (write(slave_, &end_mark, 1) != 1)
            std::abort();
        std::unique_lock<std::mutex> lock(mutex_);
        std::size_t at;
        came_.wait(lock, [&] { return (at = seen_.find(end_mark)) != std::string::npos; });
        std::string text = seen_.substr(0, at);
        seen_.clear();
        return text;
    }

  private:
    static constexpr char end_mark = '\1';
    void resize(unsigned short columns) {
        winsize w = {};
        w.ws_row = 24;
        w.ws_col = columns;
        if (ioctl(master_, TIOCSWINSZ, &w) != 0)
            std::abort();
    }
    void drain() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                std::abort();
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.append(chunk, static_cast<std::size_t>(n));
            if (narrower_ != 0) {
                resize(narrower_);
                narrower_ = 0;
            }
            came_.notify_all();
        }
    }
    int master_ = -1, slave_ = -1;
    std::mutex mutex_;
    std::condition_variable came_;
    std::string seen_;
    unsigned short narrower_ = 0;
    std::thread reader_;
};

Terminal &terminal() {
    static Terminal &made = *new Terminal; // its thread reads to the end
    return made;
}

// What the meter writes shows safely: text, returns, line ends and the
// few escapes it uses (up some rows, clear to the end of the row or of
// the screen). Names show the characters the locale prints as they are,
// so bytes past ASCII pass, but no control of UTF-8's (C2 80 to C2 9F).
bool drawn_safely(const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next < 0xA0)
            return false;
        if (c == 0x1B) {
            std::size_t j = i + 1;
            if (j >= text.size() || text[j++] != '[')
                return false;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9')
                ++j;
            if (j >= text.size() || (text[j] != 'A' && text[j] != 'J' && text[j] != 'K'))
                return false;
            i = j;
        } else if (c != '\r' && c != '\n' && (c < 0x20 || c == 0x7F)) {
            return false;
        }
    }
    return true;
}

Files &files() {
    static Files made;
    return made;
}

// Standard input is the file, or where `piped` a pipe that holds the
// stream (at most 12 KiB, which a pipe takes without a reader) and then
// ends.
Ran run_program(std::vector<std::string> args, std::string_view input,
                const std::vector<os::seam::Fault> &faults, const char *isa, bool piped,
                bool at_terminal) {
    Files &f = files();
    for (int i = 0; i < 3; ++i)
        if (ftruncate(f.fd[i], 0) != 0 || lseek(f.fd[i], 0, SEEK_SET) != 0)
            std::abort();
    if (pwrite(f.fd[0], input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()))
        std::abort();
    int pipe_ends[2] = {-1, -1};
    if (piped &&
        (pipe(pipe_ends) != 0 ||
         write(pipe_ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
         close(pipe_ends[1]) != 0))
        std::abort();
    std::vector<char *> argv = {const_cast<char *>("sepcheck")};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (isa)
        setenv("SEPCHECK_ISA", isa, 1);
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 3; ++i)
        dup2(i == 0 && piped         ? pipe_ends[0]
             : i == 2 && at_terminal ? terminal().slave()
                                     : f.fd[i],
             i);
    optind = 0; // getopt_long begins again
    // The program takes the locale's character set for the names it
    // shows; the checks here show bytes in the C locale's.
    const std::string locale = std::setlocale(LC_CTYPE, nullptr);
    Ran r;
    {
        const os::seam::Faults armed(faults);
        r.status = program(static_cast<int>(argv.size() - 1), argv.data());
    }
    for (int i = 0; i < 3; ++i)
        dup2(f.saved[i], i);
    if (piped)
        close(pipe_ends[0]);
    unsetenv("SEPCHECK_ISA");
    std::setlocale(LC_CTYPE, locale.c_str());
    kernel::choose(kernel::widest()); // as every other check here has it
    r.out = f.text(1);
    r.err = at_terminal ? terminal().written() : f.text(2);
    return r;
}

// A signalled run, as the forker is asked for it.
struct Signalled {
    std::vector<std::string> args;
    std::string input;
    std::vector<os::seam::Fault> faults;
    std::optional<std::string> isa;
    bool piped = false;
    std::optional<std::chrono::microseconds> after;
};

// Its bytes on the forker's socket, and back.
void put(std::string &to, std::uint64_t n) {
    to.append(reinterpret_cast<const char *>(&n), sizeof n);
}
void put(std::string &to, std::string_view text) {
    put(to, text.size());
    to.append(text);
}
std::uint64_t take(std::string_view &from) {
    std::uint64_t n = 0;
    if (from.size() < sizeof n)
        std::abort();
    std::copy_n(from.data(), sizeof n, reinterpret_cast<char *>(&n));
    from.remove_prefix(sizeof n);
    return n;
}
std::string_view take_text(std::string_view &from) {
    const std::uint64_t n = take(from);
    if (from.size() < n)
        std::abort();
    const std::string_view text = from.substr(0, n);
    from.remove_prefix(n);
    return text;
}

std::string encoded(const Signalled &s) {
    std::string out;
    put(out, s.args.size());
    for (const std::string &a : s.args)
        put(out, a);
    put(out, s.input);
    put(out, std::string_view(reinterpret_cast<const char *>(s.faults.data()),
                              s.faults.size() * sizeof(os::seam::Fault)));
    put(out, s.isa ? 1 : 0);
    put(out, s.isa ? *s.isa : std::string());
    put(out, s.piped);
    put(out, s.after ? static_cast<std::uint64_t>(s.after->count()) + 1 : 0);
    return out;
}

Signalled decoded(std::string_view in) {
    Signalled s;
    for (std::uint64_t n = take(in); n > 0; --n)
        s.args.emplace_back(take_text(in));
    s.input = take_text(in);
    const std::string_view faults = take_text(in);
    s.faults.resize(faults.size() / sizeof(os::seam::Fault));
    std::copy(faults.begin(), faults.end(), reinterpret_cast<char *>(s.faults.data()));
    const bool has_isa = take(in) != 0;
    const std::string_view isa = take_text(in);
    if (has_isa)
        s.isa = std::string(isa);
    s.piped = take(in) != 0;
    if (const std::uint64_t after = take(in); after > 0)
        s.after = std::chrono::microseconds(after - 1);
    return s;
}

// All `size` bytes sent, or received, on a stream socket.
bool whole(int socket, char *bytes, std::size_t size, bool sending) {
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = sending ? send(socket, bytes + at, size - at, MSG_NOSIGNAL)
                                  : recv(socket, bytes + at, size - at, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// A message on it: its length, then its bytes.
bool send_message(int socket, std::string_view text) {
    std::string out;
    put(out, text);
    return whole(socket, out.data(), out.size(), true);
}
std::optional<std::string> receive_message(int socket) {
    std::uint64_t size = 0;
    if (!whole(socket, reinterpret_cast<char *>(&size), sizeof size, false))
        return std::nullopt;
    std::string text(size, '\0');
    if (!whole(socket, text.data(), text.size(), false))
        return std::nullopt;
    return text;
}

// The child: the run, with SIGTERM sent to it after a time (where that
// is given), telling `order` "S" as it is sent and "E" and the status as
// the run ends.
[[noreturn]] void run_signalled(const Signalled &s, int order) {
    // As a new process has them: the fuzzer's own handlers would end it
    // otherwise. The sender leaves the signal to the program's threads.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &set, nullptr); // and SIGCHLD, the forker's, unblocked
    std::thread sender([&] {
        if (!s.after)
            return;
        std::this_thread::sleep_for(*s.after);
        kill(getpid(), SIGTERM);
        (void)!write(order, "S", 1);
    });
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    const Ran r =
        run_program(s.args, s.input, s.faults, s.isa ? s.isa->c_str() : nullptr, s.piped, false);
    const char ended[2] = {'E', static_cast<char>(r.status)};
    (void)!write(order, ended, 2);
    sender.join();
    _exit(0);
}

// The forker: a process of its own, forked as the fuzzer starts, that
// forks the signalled runs, one a request, and answers each with its wait
// status, whether it stalled and what the child said. A fork copies the
// page tables of all the process has mapped, and the parent then copies
// every page it writes to: forked from the fuzzer itself, whose memory
// grows by AddressSanitizer's records of its threads, a signalled run
// took 5 ms at 60 MB, 13 ms at 100 MB and 28 ms at 340 MB, most of it
// fork and exit. Forked from a small process of one thread (a "zygote",
// as some systems start their apps), it costs the same all along, and no
// child inherits a lock that another thread held.
[[noreturn]] void serve_signalled(int socket) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    for (;;) {
        const std::optional<std::string> request = receive_message(socket);
        if (!request)
            _exit(0); // the fuzzer has ended
        const Signalled s = decoded(*request);
        int order[2];
        if (pipe(order) != 0)
            _exit(1);
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0)
            _exit(1);
        if (pid == 0) {
            close(socket);
            close(order[0]);
            run_signalled(s, order[1]);
        }
        close(order[1]);
        int status = 0;
        bool stalled = false;
        // A run takes milliseconds; one stuck for 20 s is killed.
        const timespec patience = {20, 0};
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (sigtimedwait(&child, nullptr, &patience) < 0 && errno == EAGAIN) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                stalled = true;
                break;
            }
        }
        std::string said;
        char chunk[8];
        for (ssize_t n; (n = read(order[0], chunk, sizeof chunk)) > 0;)
            said.append(chunk, static_cast<std::size_t>(n));
        close(order[0]);
        std::string reply;
        put(reply, static_cast<std::uint64_t>(static_cast<unsigned>(status)));
        put(reply, stalled);
        put(reply, said);
        if (!send_message(socket, reply))
            _exit(0);
    }
}

int forker = -1; // the socket to the forker

// Made before the fuzzer starts a thread of its own, with the files of
// the program runs, which the forker's children write as the fuzzer's
// runs do.
void start_forker() {
    files();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        std::abort();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        close(ends[0]);
        serve_signalled(ends[1]);
    }
    close(ends[1]);
    forker = ends[0];
}

// The program run as run_program runs it, in a process of its own, with a
// SIGTERM sent to that process `after` the run begins, from nothing to
// past its end, as a user's kill comes, or, where `after` is not given,
// by one of `faults` as a read is made (the read that finds the input's
// end, say). One outcome: the program ends by the signal, nothing after
// its summary; or, where it was reporting a failure when the signal came,
// it ends with that failure and the signal is not raised after it. A run
// it ends first says nothing (the signal came after it, or so close to
// its end that the order is not known), and so does an end by the signal
// with no summary: no meter lived when it came (the run had ended, or the
// command line was refused before the meter was made).
std::string signalled_disagreement(const std::vector<std::string> &args, std::string_view input,
                                   const std::vector<os::seam::Fault> &faults, const char *isa,
                                   bool piped, std::optional<std::chrono::microseconds> after) {
    Files &f = files();
    // Here, not only in the run: a child ended before its run began must
    // not leave the last run's words to be read as its own.
    if (ftruncate(f.fd[2], 0) != 0)
        std::abort();
    Signalled s;
    s.args = args;
    s.input = std::string(input);
    s.faults = faults;
    if (isa)
        s.isa = isa;
    s.piped = piped;
    s.after = after;
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> reply;
    if (forker < 0 || !send_message(forker, encoded(s)) || !(reply = receive_message(forker))) {
        std::fprintf(stderr, "the process that forks the signalled runs is gone\n");
        std::abort();
    }
    std::string_view in = *reply;
    const int status = static_cast<int>(take(in));
    const bool stalled = take(in) != 0;
    const std::string said(take_text(in));
    const std::string err = f.text(2);
    const std::string shown = after
                                  ? " with SIGTERM after " + std::to_string(after->count()) + " us"
                                  : std::string(" with SIGTERM at a read");
    // Its process has one thread when it forks: no lock is left held in
    // the child, and a run that never ends is the program's.
    if (stalled)
        return "the run" + shown + " had not ended after 20 s, with \"" + escape(err) + "\"\n";
    if (const std::size_t end = said.find('E'); end != std::string::npos) {
        const int ended = said.size() > end + 1 ? static_cast<unsigned char>(said[end + 1]) : -1;
        if (said.find('S') < end && ended == 0)
            return "the run" + shown + " ended 0 with \"" + escape(err) + "\"\n";
        return {};
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
        return "the run" + shown + " ended with status " + std::to_string(status) + " and \"" +
               escape(err) + "\"\n";
    // A run here takes milliseconds: one of a second waited out the hold
    // of a signal that no writing was left to release.
    if (const auto took = std::chrono::steady_clock::now() - began; took > std::chrono::seconds(1))
        return "the run" + shown + " took " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
               " ms to end by it, with \"" + escape(err) + "\"\n";
    // The summary last, where there is one.
    const auto summary_at = [&](std::size_t at) {
        return err.compare(at, 10, "sepcheck: ") == 0 && at + 10 < err.size() &&
               err[at + 10] >= '0' && err[at + 10] <= '9' &&
               err.find(" B", at) < err.find('\n', at);
    };
    std::size_t summary = std::string::npos;
    for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
        if (summary_at(at))
            summary = at;
        if (err.find('\n', at) == std::string::npos)
            break;
    }
    if (summary != std::string::npos && err.find('\n', summary) + 1 != err.size())
        return "the run" + shown + " ended by it after \"" + escape(err) + "\"\n";
    return {};
}

// The meter's line and summary for a tally drawn from `input`'s bytes
// (its length, a few of them as figures, a word of it as the name), for a
// terminal `width` columns wide: they show safely, and each is no wider
// than that unless one field alone is left, the one that never goes.
std::string meter_disagreement(std::string_view input, std::uint8_t a, std::uint8_t b,
                               std::uint8_t c) {
    const auto figure = [&](std::size_t i, int shift) {
        const std::uint64_t v = i < input.size() ? static_cast<std::uint8_t>(input[i]) : i;
        return (v * 0x9E3779B97F4A7C15u) >> (64 - shift);
    };
    progress::Tally t;
    t.bytes = input.size() << (a % 48);
    t.numbers = figure(1, 1 + a % 63);
    t.seconds = static_cast<double>(figure(2, 1 + b % 40)) / (1 + figure(3, 10));
    t.bytes_now = static_cast<double>(figure(4, 1 + c % 63));
    t.numbers_now = static_cast<double>(figure(5, 1 + b % 63));
    t.read = figure(6, 1 + c % 50);
    const std::uint64_t more = figure(7, 1 + a % 50);
    switch (b % 4) {
    case 0:
        t.total = t.read + more, t.before = figure(8, 1 + c % 20);
        break;
    case 1:
        t.size = t.read + more, t.start = figure(8, 1 + c % 20);
        break;
    case 2:
        t.due = figure(9, 1 + c % 40), t.case_numbers = more % (t.due + 2);
        break;
    default:
        break;
    }
    if (c & 1)
        t.name = quote(input.substr(0, c % 24)) + ":";
    const std::size_t width = c % 4 == 0 ? 0 : 1 + b % 120;
    for (const std::string &line : {progress::status(t, width), progress::summary(t, width)}) {
        const bool one = line.find(", ") == std::string::npos &&
                         line.find(':') == std::string::npos &&
                         line.find(" in ") == std::string::npos;
        if (line.empty() ||
            !std::all_of(line.begin(), line.end(),
                         [](char ch) { return ch >= 0x20 && ch < 0x7F; }) ||
            (width > 0 && line.size() > width && !one))
            return "the meter's \"" + escape(line) + "\" for " + std::to_string(width) +
                   " columns\n";
    }
    return {};
}

// The answers the program writes for the stream `input` read as `whose`
// ("" where there is one input), and whether it answers them all.
bool answers(std::string_view input, bool all, const std::string &whose, std::string &out) {
    for (const Expected &c : model_cases(input, all)) {
        if (!c.result.ok)
            return false;
        out += whose + (c.result.yes ? "YES\n" : "NO\n");
    }
    return true;
}

std::string program_disagreement(std::string_view raw) {
    std::size_t at = 1;
    const auto next = [&] { return at < raw.size() ? static_cast<std::uint8_t>(raw[at++]) : 0; };
    const std::uint8_t flags = next(), jobs = next(), isa = next(), words = next(), fault = next(),
                       nth = next();
    const bool longs = flags & 0x20, all = flags & 0x01;
    std::vector<std::string> args;
    if (all)
        args.push_back(longs ? "--all" : "-a");
    if (flags & 0x02)
        args.push_back(longs ? "--verbose" : "-v");
    // The meter watches for signals by a thread of its own: each costs
    // what any thread costs here, so few runs have one. One in eight of
    // them (half by a bit, and a fixed share of those) has a terminal for
    // standard error, where a thread of the meter's draws the line: one
    // that takes escapes or a plain one, of a width, made narrower once
    // the line is drawn or not.
    const bool metered = flags & 0x04 && (isa & 0x60) == 0x60;
    if (metered)
        args.push_back(longs ? "--progress" : "-p");
    const bool at_terminal = metered && (words & 0x04) && drawn(raw, 8, 2);
    const char *was_term = std::getenv("TERM");
    const std::optional<std::string> had_term =
        was_term ? std::optional<std::string>(was_term) : std::nullopt;
    if (at_terminal) {
        static constexpr unsigned short widths[] = {0, 1, 12, 14, 20, 40, 80, 200};
        const int term = (words >> 3) % 4;
        terminal().size(widths[words >> 5], term == 3 ? widths[(words >> 5) / 2] : 0);
        if (term == 1)
            unsetenv("TERM");
        else
            setenv("TERM", term == 2 ? "dumb" : "xterm", 1);
    }
    if (flags & 0x08)
        args.push_back("--no-mmap");
    if (flags & 0x10) {
        if (longs) {
            args.push_back("--jobs=" + std::to_string(jobs));
        } else {
            args.push_back("-j");
            args.push_back(std::to_string(jobs));
        }
    }
    bool plain = true;
    for (int i = 0; i < words % 4; ++i) {
        const std::size_t n = next() % 16;
        args.emplace_back(raw.substr(std::min(at, raw.size()), n));
        at += n;
        plain = false;
    }
    static const char *const isas[] = {nullptr, "avx512", "avx2",  "sse2",
                                       "neon",  "scalar", "AVX2 ", ""};
    const char *chosen = isas[isa % 8];
    kernel::Isa named{};
    if (chosen && *chosen && (!kernel::named(chosen, named) || !kernel::runs_here(named)))
        plain = false;
    if (flags & 0x40)
        args.push_back("--");
    const std::string &file = files().path[0];
    const bool by_name = flags & 0x40;
    args.push_back(by_name ? file : "-");
    const int second = flags & 0x80 ? (isa >> 3) % 4 : -1;
    if (second >= 0)
        args.push_back(second == 0 ? file + ".none" : second == 1 ? "-" : second == 2 ? file : "/");

    std::vector<os::seam::Fault> faults;
    os::seam::Fault f;
    f.nth = 1 + nth % 8;
    f.times = 1 + nth / 8 % 3;
    bool rides = true; // a fault the program rides out
    switch (fault % 10) {
    case 1: // a write of the answers fails
    case 2: // comes short
    case 3: // is interrupted
    case 4: // would block
        f.call = os::seam::Call::write;
        f.fd = os::standard_output;
        static constexpr int errors[] = {EIO, 0, EINTR, EAGAIN};
        f.error = errors[fault % 10 - 1];
        // A write that takes nothing, as some devices do, is a failure.
        f.most = nth % 6;
        rides = f.error != EIO && (f.error != 0 || f.most > 0);
        faults.push_back(f);
        break;
    case 5: // a read fails
    case 6: // comes short
        f.call = os::seam::Call::read;
        f.error = fault % 10 == 5 ? EIO : 0;
        f.most = 1 + nth % 5;
        rides = f.error != EIO;
        faults.push_back(f);
        break;
    case 7: // a message is lost
        f.call = os::seam::Call::write;
        f.fd = os::standard_error;
        f.error = EIO;
        faults.push_back(f);
        break;
    case 8: // giving standard input back fails
    case 9: // is interrupted
        f.call = os::seam::Call::move;
        f.error = fault % 10 == 8 ? EIO : EINTR;
        rides = f.error != EIO;
        faults.push_back(f);
        break;
    default:
        break;
    }

    // The stream, made by the rest as a recipe's header and steps, of at
    // most 1 KiB: the program writes each answer by a call of its own, and
    // with --all a stream of 12 KiB of small cases made a thousand calls a
    // run. The other inputs read the long streams.
    std::string input =
        recipe::cook(std::string(1, '\0') + std::string(raw.substr(std::min(at, raw.size()))))
            .bytes;
    // At a terminal too: the meter's thread redraws without a pause, so a
    // short run gets drawn, and every message there wakes the thread that
    // drains the terminal. With 4 KiB, a run at a terminal took 3 ms (2.2
    // to 3.5), 12 ms on a CPU shared with two busy processes, and a tenth
    // of the runs took half the fuzzer's time.
    input.resize(std::min<std::size_t>(input.size(), 1024));
    const bool piped = isa & 0x80;
    // One run in eight with -p and the terminal's bit clear is sent a
    // signal: after a time, or, one in four of them, as the first to
    // fourth read is made, which for a stream this short is near the one
    // that finds its end.
    if (metered && !(words & 0x04) && words >> 5 == 7) {
        std::optional<std::chrono::microseconds> after;
        if ((words >> 3) % 4 == 3) {
            os::seam::Fault at_read;
            at_read.call = os::seam::Call::read;
            at_read.nth = 1 + nth % 4;
            at_read.signal = SIGTERM;
            faults.push_back(at_read);
        } else {
            after = std::chrono::microseconds(250 * ((words >> 3) % 4) + 2 * (nth % 128));
        }
        return signalled_disagreement(args, input, faults, chosen, piped, after);
    }
    const Ran r = run_program(args, input, faults, chosen, piped, at_terminal);
    if (at_terminal) {
        if (had_term)
            setenv("TERM", had_term->c_str(), 1);
        else
            unsetenv("TERM");
    }
    if (at_terminal && !drawn_safely(r.err))
        return "at a terminal, \"" + escape(r.err) + "\"\n";
    if (std::string d = meter_disagreement(input, jobs, nth, fault); !d.empty())
        return d;
    if (r.status != 0 && r.status != 1 && r.status != 2)
        return "exit status " + std::to_string(r.status) + "\n";
    // At a terminal a message comes after the line, wiped.
    if (r.status != 0 && fault % 10 != 7 &&
        (at_terminal ? r.err.find("sepcheck: ") == std::string::npos
                     : r.err.rfind("sepcheck: ", 0) != 0))
        return "exit status " + std::to_string(r.status) + " with no message\n";
    if (!plain)
        return {};
    // What the model answers: the inputs in turn, the second a file that
    // is not there, a second reading of standard input (left, as a regular
    // file, just after the first's last number), the same file again, or a
    // directory, which cannot be read.
    std::string want;
    bool ok =
        answers(input, all, second >= 0 ? std::string(by_name ? file : "-") + ": " : "", want);
    bool known = true;
    if (second == 1 && !by_name)
        known = false; // what the first left of standard input
    else if (second == 1 || second == 2)
        ok = answers(input, all, (second == 1 ? "-" : file) + ": ", want) && ok;
    else if (second == 0 || second == 3)
        ok = false;
    // A failure in one input ends it, not the run: the next is read.
    if (!known || (!rides && second >= 0))
        return {};
    const int status = ok ? 0 : 1;
    const std::string args_shown = [&] {
        std::string shown;
        for (const std::string &a : args)
            shown += " " + quote(a);
        return shown;
    }();
    if (rides) {
        if (r.status != status || r.out != want)
            return "sepcheck" + args_shown + " gave status " + std::to_string(r.status) +
                   " and \"" + escape(r.out) + "\", the model " + std::to_string(status) +
                   " and \"" + escape(want) + "\"\n";
    } else if (want.rfind(r.out, 0) != 0 || (r.status == 0 && (status != 0 || r.out != want))) {
        return "sepcheck" + args_shown + " with a failure gave status " + std::to_string(r.status) +
               " and \"" + escape(r.out) + "\", the model " + std::to_string(status) + " and \"" +
               escape(want) + "\"\n";
    }
    return {};
}

} // namespace

// AddressSanitizer holds freed memory back for 256 MiB by default, so
// that a use after a free is seen however late it comes. Its allocator
// keeps memory by the size of the blocks, and what the quarantine holds
// shifts from size to size as the inputs do: the memory it keeps grows to
// many times the quarantine (with 32 MiB, 130 MiB of heap for 28 MiB in
// use after 300,000 inputs, and still growing; with 4 MiB, 64). An input
// frees a few hundred KiB, so 4 MiB still holds all that one input freed:
// a use after free within one input, which is what can happen here, is
// still caught.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=4";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_forker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char *>(data), size);
    if (!raw.empty() && raw[0] == '\1') {
        if (const std::string d = program_disagreement(raw); !d.empty()) {
            std::fprintf(stderr, "%s", d.c_str());
            std::abort();
        }
        return 0;
    }
    recipe::Stream cooked;
    Input in;
    if (recipe::is_recipe(raw)) {
        cooked = recipe::cook(raw);
        in.bytes = cooked.bytes;
        in.cuts = std::move(cooked.cuts);
        in.header = cooked.header;
    } else {
        in = plain(data, size);
    }
    const std::string_view input = in.bytes;
    const recipe::Header &h = in.header;

    const std::vector<Expected> every = model_cases(input, true);
    // With --all an input of no case at all has none; without, one is due.
    const Expected once = every.empty() ? model(input, 0) : every.front();
    if (const std::string d = disagreement(input, in.cuts, once); !d.empty())
        fail(raw, in, "", d);

    // How the case reader reads it is drawn from the bytes too, one way an
    // input, so that the fuzzer's mutations choose it: the instruction
    // set, --all or not, a pipe or a file, by threads or not, and the
    // stream's buffer and the threads' pieces. The pieces are of a few
    // hundred bytes at most, a sixteenth of the stream at least, and now
    // and then a few bytes: a worker costs a thread made for each case
    // that runs past its first piece, and a piece shorter than a token
    // makes them again past it, which took most of the fuzzer's time when
    // every piece was a few bytes. Each thread made also keeps about 170
    // bytes for good under AddressSanitizer, which never reuses a thread's
    // record: at 0.7 threads an input (2 to 4 workers, pieces of a
    // fiftieth) that was half of a worker's growth of 0.25 KB an input;
    // one worker (two one time in four) makes it 0.25.
    static const std::vector<kernel::Isa> isas = isas_here();
    Way way;
    way.cuts = in.cuts;
    way.buffer = buffer_size(h.buffer, 97);
    parallel::Plan plan;
    plan.piece = std::max<std::uint64_t>(h.piece < 16 ? 1 + h.piece : 16 + 2 * std::size_t{h.piece},
                                         input.size() / 16);
    plan.jobs = 1 + (h.jobs % 4 == 3);
    plan.buffer = buffer_size(h.thread_buffer, 64);
    plan.size = input.size();
    way.plan = &plan;
    // By threads, the first case alone (the first two one time in four),
    // or all of them where the stream has no more: three threads made for
    // every case of a stream of many cases took a third of the time.
    const std::size_t threaded = (h.jobs >> 2) % 4 == 3;
    if (threaded + 1 < every.size())
        way.threads_from_bytes = input.size() + 1 - every[threaded].used;
    Reading reading;
    reading.isa = isas[h.isa % isas.size()];
    reading.all = h.choice & 1;
    reading.cut = h.choice & 2;
    reading.seekable = h.choice & 4;
    reading.threads = (h.choice & 0x38) == 0 && drawn(raw, 0, 3);
    // A file read where it lies, and where threads read it, given to them
    // so or read by its offsets.
    reading.mapped = reading.seekable && (h.choice & 0x40);
    using InPlace = cases::Settings::InPlace;
    way.in_place = h.choice & 0x80 ? InPlace::never
                   : h.jobs & 0x10 ? InPlace::always
                                   : InPlace::where_cheap;
    way.spread = h.choice & 0x80;
    if (const std::string c = cases_disagreement(input, every, way, reading); !c.empty())
        fail(raw, in, "as cases, ", c);
    // What the program says of an input shows safely on a terminal, and
    // its account of a verdict (-v) gives the model's verdict.
    const auto safe = [](const std::string &text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
    };
    const std::string name = quote(input.substr(0, 64));
    const Result &first = once.result;
    if (!safe(name))
        fail(raw, in, "", "the name " + name + " does not show safely\n");
    if (first.ok) {
        const std::string account = explain(first);
        const std::string verdict = account.substr(account.rfind('\n', account.size() - 2) + 1);
        if (verdict.rfind(first.yes ? "YES: " : "NO: ", 0) != 0)
            fail(raw, in, "", "the account ends \"" + verdict + "\" for " + outcome(first) + "\n");
    } else if (first.error.fault != Fault::unreadable) {
        if (const std::string m = describe(first.error, name, every.size()); !safe(m))
            fail(raw, in, "", "the message " + escape(m) + " does not show safely\n");
    }
    if (!cooked.faults.empty())
        if (const std::string c = faulty_disagreement(input, every, way, reading, cooked.faults);
            !c.empty())
            fail(raw, in, "as cases from a file with faults, ", c);
    return 0;
}
