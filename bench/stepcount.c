/* stepcount [-s] COMMAND [ARG...]: runs COMMAND under ptrace and prints on
 * standard error how many user instructions it ran: every thread, from
 * the first instruction after exec (the dynamic loader's) to the last (the
 * system call that ends it). That is what `perf stat -e instructions:u`
 * counts, for a machine whose perf has no counters and whose instructions
 * valgrind cannot run (AVX-512).
 *
 * -s single-steps every instruction. A string instruction with a rep
 * prefix traps once per iteration, with the instruction pointer left on it
 * until the last, and the processor's counter retires it once: so a step
 * counts only when it moved the instruction pointer. (A jump to itself
 * would count nothing, and the entry to a signal handler one; a measured
 * program does neither.) It follows child processes too.
 *
 * Without -s it counts by blocks, the same count: a single step costs a
 * debug trap, which in a virtual machine is dear (31 us here), and a
 * breakpoint far less. Each block of straight-line code, followed through
 * direct jumps and calls, is decoded once; its last instruction, a
 * conditional branch, a return or an indirect jump or call, gets a
 * breakpoint that stays. There the program stops, the block's count is
 * added, and the branch is done here, on the registers and stack, never by
 * the program, so no breakpoint is ever taken out. Breakpoints sit only on
 * branches, so the first one on a block's path is its own. Whatever this
 * cannot follow (a signal, a fork, an instruction it does not decode) ends
 * the run with an error, never with a wrong count.
 *
 * The count goes to standard error, last, as
 *
 *   stepcount: N instructions, T threads, X s (R instructions/s, S stops)
 *
 * and the status is the command's. With -s, S is every step, a rep
 * iteration each, and the line ends "S steps, G as cachegrind counts)":
 * cachegrind counts a string instruction with a rep prefix once an
 * iteration, and once more where the count ran out, so G is S and one for
 * each such instruction whose count ran out. Linux on x86-64 only. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char *what) {
    fprintf(stderr, "stepcount: %s: %s\n", what, strerror(errno));
    exit(125);
}

static void fail(const char *what, uint64_t address) {
    fprintf(stderr, "stepcount: %s at %#llx; the count would not be exact (-s steps all)\n", what,
            (unsigned long long)address);
    exit(125);
}

/* ---- The instructions: their length, and what a branch does. ---- */

enum kind { PLAIN, JCC, LOOP, JMP, CALL, RET, JMP_AT, CALL_AT, OTHER };

struct insn {
    uint8_t length, kind, cond;            /* cond: a jcc's condition; for LOOP, the opcode */
    uint8_t rex, modrm, sib, has_sib, seg; /* for an indirect jump or call */
    uint8_t addr32;
    uint16_t pop; /* what a ret takes off the stack past its address */
    int32_t disp;
    uint64_t target; /* a direct branch's */
};

/* The length of a ModRM byte with what follows it (SIB, displacement). */
static int modrm_length(const uint8_t *p, struct insn *in) {
    const int mod = p[0] >> 6, rm = p[0] & 7;
    int n = 1;
    in->modrm = p[0];
    if (mod == 3)
        return n;
    if (rm == 4) {
        in->has_sib = 1;
        in->sib = p[1];
        n = 2;
        if (mod == 0 && (p[1] & 7) == 5) {
            memcpy(&in->disp, p + n, 4);
            return n + 4;
        }
    } else if (mod == 0 && rm == 5) {
        memcpy(&in->disp, p + n, 4);
        return n + 4;
    }
    if (mod == 1) {
        in->disp = (int8_t)p[n];
        return n + 1;
    }
    if (mod == 2) {
        memcpy(&in->disp, p + n, 4);
        return n + 4;
    }
    return n;
}

/* Decodes the instruction at p (at least 15 bytes readable) at address ip.
 * Returns 0 where it does not know the encoding. */
static int decode(const uint8_t *p, uint64_t ip, struct insn *in) {
    memset(in, 0, sizeof *in);
    const uint8_t *q = p;
    int op16 = 0, rexw = 0;
    for (;; q++) { /* prefixes; a REX counts only right before the opcode */
        const uint8_t b = *q;
        if (b == 0x66)
            op16 = 1;
        else if (b == 0x67)
            in->addr32 = 1;
        else if (b == 0x64 || b == 0x65)
            in->seg = b;
        else if (b != 0xF0 && b != 0xF2 && b != 0xF3 && b != 0x2E && b != 0x36 && b != 0x3E &&
                 b != 0x26)
            break;
        if (q - p >= 14)
            return 0;
    }
    if ((*q & 0xF0) == 0x40) {
        in->rex = *q++;
        rexw = in->rex & 8;
    }
    const int z = op16 && !rexw ? 2 : 4; /* an immediate of the operand's size, at most 4 */
    int map = 0, modrm = 0, imm = 0;
    uint8_t op = *q++;
    if (op == 0xC5 || op == 0xC4 || op == 0x62) { /* VEX and EVEX: never a branch */
        const int evex = op == 0x62;
        if (op == 0xC5) {
            map = 1;
            q += 1;
        } else if (op == 0xC4) {
            map = q[0] & 0x1F;
            q += 2;
        } else {
            map = q[0] & 7;
            q += 3;
        }
        op = *q++;
        if (map == 1 && op == 0x77 && !evex) { /* vzeroupper, vzeroall */
            in->length = (uint8_t)(q - p);
            return in->length;
        }
        if (map < 1 || map > 6 || map == 4)
            return 0;
        modrm = 1;
        imm =
            map == 3 ||
            (map == 1 && ((op >= 0x70 && op <= 0x73) || (op >= 0xC4 && op <= 0xC6) || op == 0xC2));
        goto operands;
    }
    if (op == 0x0F) {
        op = *q++;
        if (op == 0x38 || op == 0x3A) {
            map = op == 0x38 ? 2 : 3;
            op = *q++;
            modrm = 1;
            imm = map == 3;
            goto operands;
        }
        map = 1;
        if ((op >= 0x80 && op <= 0x8F)) { /* jcc rel32 */
            in->kind = JCC;
            in->cond = op & 15;
            imm = 4;
        } else if (op == 0x0B || op == 0xB9 || op == 0xFF || op == 0x34 || op == 0x35 ||
                   op == 0x07 || op == 0xAA) {
            in->kind = OTHER; /* traps and returns from the system */
            modrm = op == 0xB9 || op == 0xFF;
        } else if (op == 0x04 || op == 0x0A || op == 0x0C || (op >= 0x24 && op <= 0x27) ||
                   op == 0x36 || op == 0x39 || (op >= 0x3B && op <= 0x3F) || op == 0xA6 ||
                   op == 0xA7) {
            return 0;
        } else if (op == 0x05 || op == 0x06 || op == 0x08 || op == 0x09 || op == 0x0E ||
                   (op >= 0x30 && op <= 0x37) || op == 0x77 || (op >= 0xA0 && op <= 0xA2) ||
                   op == 0xA8 || op == 0xA9 || (op >= 0xC8 && op <= 0xCF)) {
            /* no operands */
        } else {
            modrm = 1;
            imm = op == 0x0F || (op >= 0x70 && op <= 0x73) || op == 0xA4 || op == 0xAC ||
                  op == 0xBA || op == 0xC2 || (op >= 0xC4 && op <= 0xC6);
        }
        goto operands;
    }
    /* The one-byte opcodes. */
    if (op < 0x40) {
        const int low = op & 7;
        if (low >= 6)
            return 0; /* the prefixes are past; the rest are not in 64-bit code */
        modrm = low < 4;
        imm = low == 4 ? 1 : low == 5 ? z : 0;
    } else if (op < 0x60) { /* push, pop */
    } else if (op == 0x63) {
        modrm = 1;
    } else if (op == 0x68 || op == 0x6A) {
        imm = op == 0x68 ? z : 1;
    } else if (op == 0x69 || op == 0x6B) {
        modrm = 1;
        imm = op == 0x69 ? z : 1;
    } else if (op >= 0x6C && op <= 0x6F) {
    } else if (op >= 0x70 && op <= 0x7F) {
        in->kind = JCC;
        in->cond = op & 15;
        imm = 1;
    } else if (op >= 0x80 && op <= 0x8F) {
        if (op == 0x82)
            return 0;
        modrm = 1;
        imm = op == 0x81 ? z : (op == 0x80 || op == 0x83) ? 1 : 0;
    } else if (op >= 0x90 && op <= 0x9F) {
        if (op == 0x9A)
            return 0;
    } else if (op >= 0xA0 && op <= 0xA3) {
        imm = in->addr32 ? 4 : 8;
    } else if (op >= 0xA4 && op <= 0xAF) {
        imm = op == 0xA8 ? 1 : op == 0xA9 ? z : 0;
    } else if (op >= 0xB0 && op <= 0xBF) {
        imm = op < 0xB8 ? 1 : rexw ? 8 : z;
    } else {
        switch (op) {
        case 0xC0:
        case 0xC1:
        case 0xC6:
            modrm = 1, imm = 1;
            break;
        case 0xC7:
            modrm = 1, imm = z;
            if (q[0] == 0xF8)
                in->kind = OTHER; /* xbegin */
            break;
        case 0xC2:
            in->kind = RET, imm = 2;
            break;
        case 0xC3:
            in->kind = RET;
            break;
        case 0xC8:
            imm = 3;
            break;
        case 0xC9:
            break;
        case 0xCA:
        case 0xCB:
        case 0xCC:
        case 0xCF:
        case 0xF1:
        case 0xF4:
            in->kind = OTHER, imm = op == 0xCA ? 2 : 0;
            break;
        case 0xCD:
            in->kind = OTHER, imm = 1;
            break;
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3:
        case 0xD8:
        case 0xD9:
        case 0xDA:
        case 0xDB:
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF:
        case 0xFE:
            modrm = 1;
            break;
        case 0xD7:
        case 0xEC:
        case 0xED:
        case 0xEE:
        case 0xEF:
        case 0xF5:
        case 0xF8:
        case 0xF9:
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFD:
            break;
        case 0xE0:
        case 0xE1:
        case 0xE2:
        case 0xE3:
            in->kind = LOOP, in->cond = op, imm = 1;
            break;
        case 0xE4:
        case 0xE5:
        case 0xE6:
        case 0xE7:
            imm = 1;
            break;
        case 0xE8:
            in->kind = CALL, imm = 4;
            break;
        case 0xE9:
            in->kind = JMP, imm = 4;
            break;
        case 0xEB:
            in->kind = JMP, imm = 1;
            break;
        case 0xF6:
        case 0xF7:
            modrm = 1;
            if (((q[0] >> 3) & 7) < 2)
                imm = op == 0xF6 ? 1 : z;
            break;
        case 0xFF: {
            const int reg = (q[0] >> 3) & 7;
            modrm = 1;
            if (reg == 2)
                in->kind = CALL_AT;
            else if (reg == 4)
                in->kind = JMP_AT;
            else if (reg == 3 || reg == 5 || reg == 7)
                in->kind = OTHER;
            break;
        }
        default:
            return 0;
        }
    }
operands:
    if (modrm)
        q += modrm_length(q, in);
    if (in->kind == JCC || in->kind == LOOP || in->kind == JMP || in->kind == CALL) {
        int32_t rel = 0;
        if (imm == 1)
            rel = (int8_t)q[0];
        else
            memcpy(&rel, q, 4);
        q += imm;
        in->target = ip + (uint64_t)(q - p) + (uint64_t)(int64_t)rel;
        /* A 16-bit operand size cuts the target on some processors, and
         * loop with a 32-bit count: no compiler makes either. REX.W
         * overrides 0x66, as in the padded call of a TLS access. */
        if ((op16 && !rexw) || (in->kind == LOOP && in->addr32))
            in->kind = OTHER;
    } else {
        if (in->kind == RET && imm == 2)
            memcpy(&in->pop, q, 2);
        q += imm;
        if (in->kind != PLAIN && in->kind != OTHER && op16 && !rexw)
            in->kind = OTHER;
    }
    if (q - p > 15)
        return 0;
    in->length = (uint8_t)(q - p);
    return in->length;
}

/* ---- The traced process's memory, through /proc/PID/mem. ---- */

static int memory = -1;

static void peek(uint64_t address, void *to, size_t n) {
    if (pread(memory, to, n, (off_t)address) != (ssize_t)n)
        fail("a read of the program's memory failed", address);
}

static void poke(uint64_t address, const void *from, size_t n) {
    if (pwrite(memory, from, n, (off_t)address) != (ssize_t)n)
        fail("a write to the program's memory failed", address);
}

/* Breakpoints and blocks, each in an open hash table keyed by address. */
struct breakpoint {
    uint64_t address; /* 0: a free slot */
    uint8_t byte;     /* what the breakpoint covers */
};

struct block {
    uint64_t start;
    uint64_t end;   /* the address of its last instruction */
    uint64_t count; /* its instructions, the last included */
    struct insn last;
};

static struct breakpoint *points;
static size_t point_slots, points_used;
static struct block **blocks; /* NULL: a free slot */
static size_t block_slots, blocks_used;

static size_t slot_of(uint64_t address, size_t slots) {
    return (size_t)((address * 0x9E3779B97F4A7C15u) >> 20) & (slots - 1);
}

static struct breakpoint *point_at(uint64_t address) {
    if (!point_slots)
        return NULL;
    for (size_t i = slot_of(address, point_slots);; i = (i + 1) & (point_slots - 1)) {
        if (points[i].address == address)
            return &points[i];
        if (!points[i].address)
            return NULL;
    }
}

static void add_point(uint64_t address, uint8_t byte) {
    if (2 * (points_used + 1) > point_slots) {
        struct breakpoint *old = points;
        const size_t n = point_slots;
        point_slots = n ? 2 * n : 1024;
        points = calloc(point_slots, sizeof *points);
        if (!points)
            die("calloc");
        points_used = 0;
        for (size_t i = 0; i < n; i++)
            if (old[i].address)
                add_point(old[i].address, old[i].byte);
        free(old);
    }
    size_t i = slot_of(address, point_slots);
    while (points[i].address)
        i = (i + 1) & (point_slots - 1);
    points[i] = (struct breakpoint){address, byte};
    points_used++;
}

/* The instruction at `address`, as the program has it, breakpoint or not. */
static void decode_at(uint64_t address, struct insn *in) {
    /* Code may end just before an unmapped page: what can be read serves. */
    uint8_t bytes[16] = {0};
    if (pread(memory, bytes, sizeof bytes, (off_t)address) < 1)
        fail("a read of the program's code failed", address);
    const struct breakpoint *b = bytes[0] == 0xCC ? point_at(address) : NULL;
    if (b)
        bytes[0] = b->byte;
    /* One it does not decode ends the block: reached, it ends the run. */
    if (!decode(bytes, address, in)) {
        memset(in, 0, sizeof *in);
        in->kind = OTHER;
    }
}

/* Straight-line code is at most this long before a branch it stops at,
 * and follows at most this many direct jumps and calls. */
enum { LONGEST_BLOCK = 1 << 20, MOST_JUMPS = 64 };

/* Walks the path from `start` through direct jumps and calls to the first
 * branch it cannot know beforehand, or to `until`, whichever comes first.
 * Returns the instructions before that one; *last is it.
 *
 * A direct jump or call ends the path too, done at a stop like the other
 * branches, where following it would come back onto the path (the loop
 * around a thread's exit call has no other branch), where it already has
 * a breakpoint (it ends another path), or past MOST_JUMPS of them. */
static uint64_t walk(uint64_t start, uint64_t until, uint64_t *at, struct insn *last) {
    uint64_t n = 0, a = start, begin = start;
    uint64_t from[MOST_JUMPS], to[MOST_JUMPS]; /* the stretches walked */
    int done = 0;
    for (;; n++) {
        if (a == until || n == LONGEST_BLOCK)
            break;
        decode_at(a, last);
        if (last->kind == PLAIN) {
            a += last->length;
            continue;
        }
        if (last->kind != JMP && last->kind != CALL)
            break;
        if (point_at(a) || done == MOST_JUMPS)
            break;
        from[done] = begin;
        to[done] = a + last->length;
        done++;
        int back = 0;
        for (int i = 0; i < done; i++)
            back |= last->target >= from[i] && last->target < to[i];
        if (back)
            break;
        a = begin = last->target;
    }
    if (n == LONGEST_BLOCK)
        fail("a path with no branch its length", start);
    *at = a;
    return n;
}

static void grow_blocks(void) {
    struct block **old = blocks;
    const size_t n = block_slots;
    block_slots = n ? 2 * n : 4096;
    blocks = calloc(block_slots, sizeof *blocks);
    if (!blocks)
        die("calloc");
    for (size_t i = 0; i < n; i++)
        if (old[i]) {
            size_t j = slot_of(old[i]->start, block_slots);
            while (blocks[j])
                j = (j + 1) & (block_slots - 1);
            blocks[j] = old[i];
        }
    free(old);
}

/* The block that starts at `start`, decoded the first time, its branch
 * given a breakpoint. Each is allocated once, so that a thread may hold
 * it. */
static struct block *block_from(uint64_t start) {
    if (2 * (blocks_used + 1) > block_slots)
        grow_blocks();
    size_t i = slot_of(start, block_slots);
    for (; blocks[i]; i = (i + 1) & (block_slots - 1))
        if (blocks[i]->start == start)
            return blocks[i];
    struct block *b = malloc(sizeof *b);
    if (!b)
        die("malloc");
    b->start = start;
    b->count = walk(start, 0, &b->end, &b->last) + 1;
    blocks[i] = b;
    blocks_used++;
    if (!point_at(b->end)) {
        uint8_t byte;
        peek(b->end, &byte, 1);
        add_point(b->end, byte);
        poke(b->end, "\xCC", 1);
    }
    return b;
}

static uint64_t *reg(struct user_regs_struct *r, int n) {
    uint64_t *const order[16] = {
        (uint64_t *)&r->rax, (uint64_t *)&r->rcx, (uint64_t *)&r->rdx, (uint64_t *)&r->rbx,
        (uint64_t *)&r->rsp, (uint64_t *)&r->rbp, (uint64_t *)&r->rsi, (uint64_t *)&r->rdi,
        (uint64_t *)&r->r8,  (uint64_t *)&r->r9,  (uint64_t *)&r->r10, (uint64_t *)&r->r11,
        (uint64_t *)&r->r12, (uint64_t *)&r->r13, (uint64_t *)&r->r14, (uint64_t *)&r->r15};
    return order[n];
}

/* Where an indirect jump or call goes. */
static uint64_t target_of(const struct insn *in, uint64_t ip, struct user_regs_struct *r) {
    const int mod = in->modrm >> 6, rm = (in->modrm & 7) | (in->rex & 1) << 3;
    if (mod == 3)
        return *reg(r, rm);
    uint64_t address;
    if (in->has_sib) {
        const int base = (in->sib & 7) | (in->rex & 1) << 3;
        const int index = (in->sib >> 3 & 7) | (in->rex & 2) << 2;
        address = (mod == 0 && (in->sib & 7) == 5) ? 0 : *reg(r, base);
        if (index != 4)
            address += *reg(r, index) << (in->sib >> 6);
        address += (uint64_t)(int64_t)in->disp;
    } else if (mod == 0 && (in->modrm & 7) == 5) {
        address = ip + in->length + (uint64_t)(int64_t)in->disp;
    } else {
        address = *reg(r, rm) + (uint64_t)(int64_t)in->disp;
    }
    if (in->addr32)
        address = (uint32_t)address;
    if (in->seg)
        address += in->seg == 0x64 ? r->fs_base : r->gs_base;
    uint64_t to;
    peek(address, &to, 8);
    return to;
}

/* Whether a conditional jump's condition holds in these flags. */
static int taken(int cond, uint64_t f) {
    const int cf = f & 1, pf = f >> 2 & 1, zf = f >> 6 & 1, sf = f >> 7 & 1, of = f >> 11 & 1;
    int yes;
    switch (cond >> 1) {
    case 0:
        yes = of;
        break;
    case 1:
        yes = cf;
        break;
    case 2:
        yes = zf;
        break;
    case 3:
        yes = cf | zf;
        break;
    case 4:
        yes = sf;
        break;
    case 5:
        yes = pf;
        break;
    case 6:
        yes = sf != of;
        break;
    default:
        yes = zf | (sf != of);
        break;
    }
    return yes ^ (cond & 1);
}

/* Does the branch a block ends with, on the registers: they come back as
 * after it. */
static void branch(const struct block *b, struct user_regs_struct *r) {
    const struct insn *in = &b->last;
    const uint64_t next = b->end + in->length;
    switch (in->kind) {
    case JCC:
        r->rip = taken(in->cond, r->eflags) ? in->target : next;
        break;
    case LOOP:
        if (in->cond != 0xE3)
            r->rcx--;
        r->rip = (in->cond == 0xE3   ? r->rcx == 0
                  : in->cond == 0xE2 ? r->rcx != 0
                                     : r->rcx != 0 && ((r->eflags >> 6 & 1) == (in->cond & 1)))
                     ? in->target
                     : next;
        break;
    case RET:
        peek(r->rsp, &r->rip, 8);
        r->rsp += 8 + in->pop;
        break;
    case JMP_AT:
        r->rip = target_of(in, b->end, r);
        break;
    case JMP:
        r->rip = in->target;
        break;
    case CALL:
        r->rip = in->target;
        r->rsp -= 8;
        poke(r->rsp, &next, 8);
        break;
    case CALL_AT:
        r->rip = target_of(in, b->end, r);
        r->rsp -= 8;
        poke(r->rsp, &next, 8);
        break;
    default: {
        uint8_t bytes[16] = {0};
        pread(memory, bytes, sizeof bytes, (off_t)b->end);
        fprintf(stderr, "stepcount: at %#llx:", (unsigned long long)b->end);
        for (size_t i = 0; i < sizeof bytes; i++)
            fprintf(stderr, " %02x", bytes[i]);
        fprintf(stderr, "\n");
        fail("an instruction it cannot follow", b->end);
    }
    }
}

/* Whether the instruction at `address` is a string instruction with a
 * rep prefix. */
static int rep_string_at(uint64_t address) {
    uint8_t bytes[16] = {0};
    if (pread(memory, bytes, sizeof bytes, (off_t)address) < 1)
        fail("a read of the program's code failed", address);
    int i = 0, rep = 0;
    for (; i < 14 && bytes[i] && strchr("\x66\x67\x64\x65\xF0\xF2\xF3\x2E\x36\x3E\x26", bytes[i]);
         i++)
        rep |= bytes[i] == 0xF2 || bytes[i] == 0xF3;
    if ((bytes[i] & 0xF0) == 0x40) /* REX */
        i++;
    const uint8_t op = bytes[i];
    return rep &&
           ((op >= 0x6C && op <= 0x6F) || (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF));
}

/* ---- The threads. ---- */

struct thread {
    pid_t tid;
    int started;         /* its first stop, a SIGSTOP for a new one, is past */
    unsigned long ip;    /* -s: where its last step left it */
    int repeating;       /* -s: and its last step stayed there */
    uint64_t rcx;        /* -s: and rcx there */
    struct block *block; /* by blocks: the one it runs */
    uint64_t start;      /* and where that starts */
};

static struct thread *threads;
static size_t used, room;
static unsigned long long made; /* threads and processes seen, the first included */

/* The thread of `tid`, added unstarted if it is new. Few threads, and the
 * last one found is nearly always the next, so a plain search serves. */
static struct thread *thread_of(pid_t tid) {
    static size_t last;
    if (last < used && threads[last].tid == tid)
        return &threads[last];
    for (size_t i = 0; i < used; i++)
        if (threads[i].tid == tid)
            return &threads[last = i];
    if (used == room) {
        room = room ? 2 * room : 16;
        threads = realloc(threads, room * sizeof *threads);
        if (!threads)
            die("realloc");
    }
    threads[used] = (struct thread){tid, 0, 0, 0, 0, NULL, 0};
    made++;
    return &threads[last = used++];
}

static void forget(struct thread *t) {
    *t = threads[--used];
}

static void regs_of(pid_t tid, struct user_regs_struct *r) {
    if (ptrace(PTRACE_GETREGS, tid, 0, r) == -1)
        die("PTRACE_GETREGS");
}

/* Sends `tid` on, stepping or to its next breakpoint, passing it `sig` if
 * not 0. A thread may be gone by now (killed with its process): its exit
 * comes through wait. */
static int stepping;

static void resume(pid_t tid, int sig) {
    if (ptrace(stepping ? PTRACE_SINGLESTEP : PTRACE_CONT, tid, 0, sig) == -1 && errno != ESRCH)
        die("ptrace");
}

/* A thread starts, or goes on, at `ip`: by blocks, the block from there. */
static void start_at(struct thread *t, uint64_t ip) {
    t->started = 1;
    t->ip = ip;
    if (!stepping) {
        t->block = block_from(ip);
        t->start = ip;
    }
}

/* Takes the vDSO's entry out of the auxiliary vector of a program stopped
 * at its first instruction, so that its C library asks the system for the
 * time. The vDSO's clock reads again where the clock moved under it, and a
 * program that steps slowly sees that far more often: its count would
 * depend on the pace it ran at. Under valgrind there is no vDSO either. */
static void hide_vdso(uint64_t sp) {
    uint64_t argc, word;
    peek(sp, &argc, 8);
    uint64_t at = sp + 8 * (argc + 2); /* past argc, argv and its NULL */
    do {                               /* the environment */
        peek(at, &word, 8);
        at += 8;
    } while (word);
    for (uint64_t pair[2];; at += 16) {
        peek(at, pair, 16);
        if (pair[0] == 0) /* AT_NULL */
            return;
        if (pair[0] == 33) { /* AT_SYSINFO_EHDR */
            pair[0] = 1;     /* AT_IGNORE */
            poke(at, pair, 8);
        }
    }
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-s") == 0)
        stepping = 1, first = 2;
    if (argc <= first || argv[first][0] == '-') {
        fprintf(stderr, "usage: stepcount [-s] COMMAND [ARG...]\n");
        return 2;
    }
    const double began = now();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        /* Addresses chosen at random change what the loader and the
         * allocator do, by a few instructions: without, runs repeat. */
        if (personality(ADDR_NO_RANDOMIZE) == -1)
            die("personality");
        if (ptrace(PTRACE_TRACEME, 0, 0, 0) == -1)
            die("PTRACE_TRACEME");
        execvp(argv[first], argv + first);
        fprintf(stderr, "stepcount: %s: %s\n", argv[first], strerror(errno));
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid)
        die("waitpid");
    if (!WIFSTOPPED(status)) /* the exec failed, and the child said why */
        return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    /* Stopped after the exec, on the dynamic loader's first instruction. */
    if (ptrace(PTRACE_SETOPTIONS, pid, 0,
               PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXIT |
                   PTRACE_O_EXITKILL) == -1)
        die("PTRACE_SETOPTIONS");
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    memory = open(path, O_RDWR | O_CLOEXEC);
    if (memory < 0)
        die(path);
    struct user_regs_struct r;
    regs_of(pid, &r);
    hide_vdso(r.rsp);
    start_at(thread_of(pid), r.rip);
    resume(pid, 0);

    unsigned long long instructions = 0, stops = 0, repeats = 0;
    int result = 125;
    while (used) {
        const pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR)
                continue;
            die("waitpid");
        }
        struct thread *t = thread_of(tid);
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == pid)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            forget(t);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        const int sig = WSTOPSIG(status), event = status >> 16;
        if (event == PTRACE_EVENT_EXIT) {
            /* A thread that ends by its own system call ran it as its
             * last instruction; one ended with its process, in a system
             * call or between two instructions, did not run the next. */
            regs_of(tid, &r);
            const int own = r.orig_rax == SYS_exit || r.orig_rax == SYS_exit_group;
            if (stepping) {
                instructions += own;
                stops += own;
            } else if (t->started) {
                uint64_t at;
                struct insn last;
                const uint64_t ran = walk(t->start, r.rip, &at, &last);
                if (at != r.rip)
                    fail("a thread ended off its path", r.rip);
                instructions += ran - (!own && r.orig_rax != (unsigned long long)-1);
            }
            t->started = 0;
            resume(tid, 0);
        } else if (event) {
            /* A thread or a process made: the new one comes to its first
             * stop of its own; this one goes on with its system call. A
             * process would have breakpoints of its own to keep. */
            if (!stepping && event != PTRACE_EVENT_CLONE)
                fail("a fork, which only -s follows", 0);
            resume(tid, 0);
        } else if (!t->started && sig == SIGSTOP) {
            /* A new thread's first stop, at the instruction after its
             * clone: none of its own has run yet. One of another process
             * (a clone without CLONE_THREAD) would need breakpoints of
             * its own. */
            char task[64];
            snprintf(task, sizeof task, "/proc/%d/task/%d", (int)pid, (int)tid);
            if (!stepping && access(task, F_OK) != 0)
                fail("a clone into a process of its own, which only -s follows", 0);
            regs_of(tid, &r);
            start_at(t, r.rip);
            resume(tid, 0);
        } else if (sig == SIGTRAP && stepping) {
            regs_of(tid, &r);
            stops++;
            instructions += r.rip != t->ip;
            /* A rep instruction ran out its count: after more than one
             * iteration, or after one. */
            if (r.rip != t->ip && r.rcx == 0 &&
                (t->repeating || (t->rcx == 1 && rep_string_at(t->ip))))
                repeats++;
            t->repeating = r.rip == t->ip;
            t->ip = r.rip;
            t->rcx = r.rcx;
            resume(tid, 0);
        } else if (sig == SIGTRAP && t->started) {
            regs_of(tid, &r);
            if (r.rip - 1 != t->block->end)
                fail("a stop off the block's path", r.rip - 1);
            stops++;
            instructions += t->block->count;
            branch(t->block, &r);
            start_at(t, r.rip);
            if (ptrace(PTRACE_SETREGS, tid, 0, &r) == -1)
                die("PTRACE_SETREGS");
            resume(tid, 0);
        } else if (stepping) {
            resume(tid, sig); /* a signal of its own, passed on */
        } else {
            fail("a signal, which only -s follows", 0);
        }
    }
    const double took = now() - began;
    fprintf(stderr, "stepcount: %llu instructions, %llu threads, %.2f s (%.3g instructions/s, ",
            instructions, made, took, instructions / took);
    if (stepping)
        fprintf(stderr, "%llu steps, %llu as cachegrind counts)\n", stops, stops + repeats);
    else
        fprintf(stderr, "%llu stops)\n", stops);
    return result;
}
