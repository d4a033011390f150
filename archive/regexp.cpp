#include "archive/regexp.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace regexp {
namespace {

// Node kinds. A node is a 3-byte head (kind, 15-bit distance to the next
// node, high byte first) followed by its operand.
enum : unsigned char {
    MATCH_END = 0,
    AT_START = 1,
    AT_END = 2,
    ANY_CHAR = 3,
    IN_SET = 4,
    NOT_IN_SET = 5,
    ALTERNATIVE = 6,
    LOOP_BACK = 7,
    LITERAL = 8,
    EMPTY = 9,
    REPEAT_STAR = 10,
    REPEAT_PLUS = 11,
    CHAR_CLASS = 12,
    WORD_START = 13,
    WORD_END = 14,
    GROUP_OPEN = 20,   // +n for groups 1-9; groups from 10 carry a 2-byte number
    GROUP_CLOSE = 30,
};

// Compile flags of an atom, piece, branch or group.
constexpr int HAS_WIDTH = 1;           // never matches the empty string
constexpr int SIMPLE = 2;              // exactly one character
constexpr int STARTS_WITH_REPEAT = 4;  // begins with a * or + piece

constexpr long MAX_PROGRAM = 32767;  // every distance must fit in 15 bits
constexpr int MAX_GROUPS = 32766;
// Each level of nesting costs at least 9 program bytes (open, branch, close)
// on top of the 7 of the whole pattern, so a pattern nested this deep can
// never fit; stopping here also bounds the parser's recursion.
constexpr int MAX_NESTING = (MAX_PROGRAM - 7) / 9;
// Recursive runs of the matcher in one attempt. Far above what any program
// that fits needs on a file name, far below what the stack holds.
constexpr int MAX_DEPTH = 10000;
// Recursive runs in one search. Nested repeats such as "((a+)*)*" backtrack
// exponentially; without a budget one file name could stall packing for
// ever. A file name needs a few thousand at most.
constexpr long MAX_STEPS = 1000000;

constexpr const char* META = "^$.[()|?+*\\";
constexpr const char* CLASS_LETTERS = "mabcdglpnsuxw";
constexpr unsigned char COMPLEMENT = 0x80;  // marks \M, \A, ... in the class byte

// Where this thread's compilation puts its message instead of standard
// error, while a caller asks for it.
thread_local char* message_out = nullptr;
thread_local int message_len = 0;

int report(const char* message, int code) {
    if (message_out) snprintf(message_out, message_len, "%s", message);
    else fprintf(stderr, "REGEXP ERROR: %s\n", message);
    return code;
}

const unsigned char* operand(const unsigned char* p) { return p + 3; }
const char* text_operand(const unsigned char* p) { return reinterpret_cast<const char*>(p + 3); }

const unsigned char* next_node(const unsigned char* p) {
    int distance = (p[1] & 0x7f) << 8 | p[2];
    if (distance == 0) return nullptr;
    return p[0] == LOOP_BACK ? p - distance : p + distance;
}

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?'; }

// ---- Compiling ----

// One pass over the pattern. While sizing, `code` is null and nodes are
// only counted; every node handle is then `dummy`.
struct COMPILER {
    const char* parse;
    int next_group;
    int nesting;
    unsigned char* code;
    long size;
    int error;
    unsigned char dummy[3];
};

unsigned char* fail(COMPILER& c, const char* message, int code) {
    c.error = report(message, code);
    return nullptr;
}

void emit(COMPILER& c, unsigned char b) {
    if (c.code) *c.code++ = b;
    else c.size++;
}

unsigned char* node(COMPILER& c, unsigned char kind) {
    if (!c.code) {
        c.size += 3;
        return c.dummy;
    }
    unsigned char* p = c.code;
    p[0] = kind;
    p[1] = p[2] = 0;
    c.code += 3;
    return p;
}

unsigned char* group_node(COMPILER& c, unsigned char base, int group) {
    if (group <= 9) return node(c, base + group);
    unsigned char* p = node(c, base);
    emit(c, group >> 8);
    emit(c, group & 0xff);
    return p;
}

// Puts a node of this kind in front of the operand at p, moving the operand
// three bytes on.
void insert(COMPILER& c, unsigned char kind, unsigned char* p) {
    if (!c.code) {
        c.size += 3;
        return;
    }
    memmove(p + 3, p, c.code - p);
    c.code += 3;
    p[0] = kind;
    p[1] = p[2] = 0;
}

// Links the last node of the chain that starts at p to target.
void tail(COMPILER& c, unsigned char* p, const unsigned char* target) {
    if (p == c.dummy) return;
    while (const unsigned char* n = next_node(p)) p = const_cast<unsigned char*>(n);
    long distance = p[0] == LOOP_BACK ? p - target : target - p;
    p[1] = distance >> 8 & 0x7f;
    p[2] = distance & 0xff;
}

// The same for the way of an ALTERNATIVE; other nodes are left alone.
void way_tail(COMPILER& c, unsigned char* p, const unsigned char* target) {
    if (p == c.dummy || p[0] != ALTERNATIVE) return;
    tail(c, p + 3, target);
}

unsigned char* parse_alternation(COMPILER& c, bool group, int& flags);

unsigned char* parse_set(COMPILER& c) {
    unsigned char* ret = node(c, *c.parse == '^' ? NOT_IN_SET : IN_SET);
    if (*c.parse == '^') c.parse++;
    if (*c.parse == ']' || *c.parse == '-') emit(c, *c.parse++);
    while (*c.parse && *c.parse != ']') {
        if (*c.parse != '-') {
            emit(c, *c.parse++);
            continue;
        }
        c.parse++;
        if (*c.parse == ']' || !*c.parse) {
            emit(c, '-');
            continue;
        }
        int from = static_cast<unsigned char>(c.parse[-2]);
        int to = static_cast<unsigned char>(*c.parse++);
        if (from > to) return fail(c, "invalid [] range", -5);
        for (int m = from + 1; m <= to; m++) emit(c, m);
    }
    emit(c, 0);
    if (*c.parse != ']') return fail(c, "unmatched []", -6);
    c.parse++;
    return ret;
}

unsigned char* parse_escape(COMPILER& c, int& flags) {
    char e = *c.parse;
    if (!e) return fail(c, "trailing \\", -8);
    c.parse++;
    if (e == '<') return node(c, WORD_START);
    if (e == '>') return node(c, WORD_END);
    flags = HAS_WIDTH | SIMPLE;
    bool upper = e >= 'A' && e <= 'Z';
    const char* letter = strchr(CLASS_LETTERS, upper ? e - 'A' + 'a' : e);
    unsigned char* ret = node(c, letter ? CHAR_CLASS : LITERAL);
    if (letter) {
        emit(c, (letter - CLASS_LETTERS) | (upper ? COMPLEMENT : 0));
    } else {
        emit(c, e);
        emit(c, 0);
    }
    return ret;
}

unsigned char* parse_literal(COMPILER& c, int& flags) {
    size_t len = strcspn(c.parse, META);
    if (len == 0) return fail(c, "internal error: strcspn 0", -99);
    // In "abc*" the quantifier takes the c alone.
    if (len > 1 && is_quantifier(c.parse[len])) len--;
    flags = HAS_WIDTH | (len == 1 ? SIMPLE : 0);
    unsigned char* ret = node(c, LITERAL);
    while (len--) emit(c, *c.parse++);
    emit(c, 0);
    return ret;
}

unsigned char* parse_atom(COMPILER& c, int& flags) {
    flags = 0;
    switch (*c.parse++) {
    case '^':
        return node(c, AT_START);
    case '$':
        return node(c, AT_END);
    case '.':
        flags = HAS_WIDTH | SIMPLE;
        return node(c, ANY_CHAR);
    case '[':
        flags = HAS_WIDTH | SIMPLE;
        return parse_set(c);
    case '(': {
        int inner;
        unsigned char* ret = parse_alternation(c, true, inner);
        flags = inner & (HAS_WIDTH | STARTS_WITH_REPEAT);
        return ret;
    }
    case '\0':
    case '|':
    case ')':
        c.parse--;
        return fail(c, "internal error: \\0|) unexpected", -99);
    case '?':
    case '+':
    case '*':
        return fail(c, "?+* follows nothing", -7);
    case '\\':
        return parse_escape(c, flags);
    default:
        c.parse--;
        return parse_literal(c, flags);
    }
}

unsigned char* parse_piece(COMPILER& c, int& flags) {
    int atom;
    unsigned char* ret = parse_atom(c, atom);
    if (!ret) return nullptr;
    char q = *c.parse;
    if (!is_quantifier(q)) {
        flags = atom;
        return ret;
    }
    if (!(atom & HAS_WIDTH) && q != '?') return fail(c, "*+ operand could be empty", -7);
    flags = q == '*' ? STARTS_WITH_REPEAT : q == '+' ? HAS_WIDTH | STARTS_WITH_REPEAT : 0;
    if (q == '*' && (atom & SIMPLE)) {
        insert(c, REPEAT_STAR, ret);
    } else if (q == '*') {
        // Way one: x, then back to the choice. Way two: nothing.
        insert(c, ALTERNATIVE, ret);
        way_tail(c, ret, node(c, LOOP_BACK));
        way_tail(c, ret, ret);
        tail(c, ret, node(c, ALTERNATIVE));
        tail(c, ret, node(c, EMPTY));
    } else if (q == '+' && (atom & SIMPLE)) {
        insert(c, REPEAT_PLUS, ret);
    } else if (q == '+') {
        // x, then a choice: back to x, or on.
        unsigned char* choice = node(c, ALTERNATIVE);
        tail(c, ret, choice);
        tail(c, node(c, LOOP_BACK), ret);
        tail(c, choice, node(c, ALTERNATIVE));
        tail(c, ret, node(c, EMPTY));
    } else {
        // Way one: x. Way two: nothing.
        insert(c, ALTERNATIVE, ret);
        tail(c, ret, node(c, ALTERNATIVE));
        unsigned char* after = node(c, EMPTY);
        tail(c, ret, after);
        way_tail(c, ret, after);
    }
    c.parse++;
    if (is_quantifier(*c.parse)) return fail(c, "nested *?+", -7);
    return ret;
}

unsigned char* parse_branch(COMPILER& c, int& flags) {
    flags = 0;
    unsigned char* ret = node(c, ALTERNATIVE);
    unsigned char* chain = nullptr;
    while (*c.parse && *c.parse != '|' && *c.parse != ')') {
        int piece;
        unsigned char* latest = parse_piece(c, piece);
        if (!latest) return nullptr;
        flags |= piece & HAS_WIDTH;
        if (chain) tail(c, chain, latest);
        else flags |= piece & STARTS_WITH_REPEAT;
        chain = latest;
    }
    if (!chain) node(c, EMPTY);
    return ret;
}

// The whole pattern, or a group whose "(" has just been read.
unsigned char* parse_alternation(COMPILER& c, bool group, int& flags) {
    flags = HAS_WIDTH;
    unsigned char* ret = nullptr;
    int number = 0;
    if (group) {
        if (c.next_group > MAX_GROUPS) return fail(c, "Too many ()", -99);
        if (++c.nesting >= MAX_NESTING) return fail(c, "regexp too big", -2);
        number = c.next_group++;
        ret = group_node(c, GROUP_OPEN, number);
    }
    for (;;) {
        int branch;
        unsigned char* br = parse_branch(c, branch);
        if (!br) return nullptr;
        if (ret) tail(c, ret, br);
        else ret = br;
        if (!(branch & HAS_WIDTH)) flags &= ~HAS_WIDTH;
        flags |= branch & STARTS_WITH_REPEAT;
        if (*c.parse != '|') break;
        c.parse++;
    }

    unsigned char* ender = group ? group_node(c, GROUP_CLOSE, number) : node(c, MATCH_END);
    tail(c, ret, ender);
    for (unsigned char* br = ret; br; br = const_cast<unsigned char*>(next_node(br)))
        way_tail(c, br, ender);

    if (group) {
        if (*c.parse != ')') return fail(c, "unterminated ()", -4);
        c.parse++;
        c.nesting--;
    } else if (*c.parse == ')') {
        return fail(c, "unmatched ()", -4);
    } else if (*c.parse) {
        return fail(c, "internal error: junk on end", -99);
    }
    return ret;
}

// The first character, the anchor and the required literal, which let the
// search skip attempts and subjects.
void set_hints(REGEXP* re, int flags) {
    re->first_char = 0;
    re->anchored = 0;
    re->required = nullptr;
    re->required_len = 0;
    const unsigned char* scan = re->program + 1;
    if (next_node(scan)[0] != MATCH_END) return;  // more than one top-level branch
    scan = operand(scan);
    if (scan[0] == LITERAL) re->first_char = *text_operand(scan);
    else if (scan[0] == AT_START) re->anchored = 1;
    if (!(flags & STARTS_WITH_REPEAT)) return;
    for (; scan; scan = next_node(scan)) {
        if (scan[0] != LITERAL) continue;
        int len = strlen(text_operand(scan));
        if (len >= re->required_len) {
            re->required = text_operand(scan);
            re->required_len = len;
        }
    }
}

// ---- Matching ----

int is_word(int c) { return isalnum(c) || c == '_'; }

// The class tests, in the order of CLASS_LETTERS.
int (*const CLASS_TESTS[])(int) = {isalnum, isalpha, isblank, iscntrl, isdigit, isgraph, islower,
                                   isprint, ispunct, isspace, isupper, isxdigit, is_word};

bool in_class(unsigned char cls, char ch) {
    unsigned index = cls & ~COMPLEMENT;
    if (index >= sizeof CLASS_TESTS / sizeof CLASS_TESTS[0]) return false;
    bool in = CLASS_TESTS[index](static_cast<unsigned char>(ch));
    return (cls & COMPLEMENT) ? !in : in;
}

// How many characters from s in a row the single-character node accepts.
long count_repeat(const unsigned char* p, const char* s) {
    const char* set = text_operand(p);
    long n = 0;
    switch (p[0]) {
    case ANY_CHAR:
        return strlen(s);
    case LITERAL:
        while (s[n] == *set) n++;
        return n;
    case IN_SET:
        return strspn(s, set);
    case NOT_IN_SET:
        return strcspn(s, set);
    case CHAR_CLASS:
        while (s[n] && in_class(*operand(p), s[n])) n++;
        return n;
    default:
        report("internal error: bad call of regrepeat", 0);
        return 0;
    }
}

struct MATCHER {
    const char* subject;  // offset 0
    const char* input;    // the current position
    REGMATCH* slots;
    int nmatch;
    int depth;
    long steps;
    bool too_deep;  // the attempt gave up at MAX_DEPTH
    bool too_long;  // the search gave up at MAX_STEPS
};

bool gave_up(const MATCHER& m) { return m.too_deep || m.too_long; }

int walk(MATCHER& m, const unsigned char* scan);

// A recursive run of the rest of the program; only 1 counts as success.
bool run(MATCHER& m, const unsigned char* scan) {
    if (m.depth == MAX_DEPTH) {
        m.too_deep = true;
        return false;
    }
    if (++m.steps > MAX_STEPS) {
        m.too_long = true;
        return false;
    }
    m.depth++;
    int result = walk(m, scan);
    m.depth--;
    return result == 1;
}

int choose(MATCHER& m, const unsigned char* scan) {
    do {
        const char* save = m.input;
        if (run(m, operand(scan))) return 1;
        if (gave_up(m)) return 0;
        m.input = save;
        scan = next_node(scan);
    } while (scan && scan[0] == ALTERNATIVE);
    return 0;
}

// Longest first, backing off one character at a time; the next literal's
// first character saves runs that cannot succeed.
int repeat(MATCHER& m, const unsigned char* scan, const unsigned char* next) {
    char want = next && next[0] == LITERAL ? *text_operand(next) : 0;
    long least = scan[0] == REPEAT_STAR ? 0 : 1;
    const char* start = m.input;
    for (long n = count_repeat(operand(scan), start); n >= least; n--) {
        m.input = start + n;
        if ((!want || *m.input == want) && run(m, next)) return 1;
        if (gave_up(m)) return 0;
    }
    return 0;
}

// Offsets are recorded as the successful run unwinds, into slots still at
// -1, so a group passed several times keeps its last pass.
int group(MATCHER& m, const unsigned char* scan, const unsigned char* next, unsigned char base) {
    int number = scan[0] - base;
    if (number == 0) number = operand(scan)[0] << 8 | operand(scan)[1];
    const char* save = m.input;
    if (!run(m, next)) return 0;
    if (m.slots && number < m.nmatch) {
        int& offset = base == GROUP_OPEN ? m.slots[number].start : m.slots[number].end;
        if (offset == -1) offset = save - m.subject;
    }
    return 1;
}

int walk(MATCHER& m, const unsigned char* scan) {
    while (scan) {
        const unsigned char* next = next_node(scan);
        const char* in = m.input;
        switch (scan[0]) {
        case MATCH_END:
            return 1;
        case AT_START:
            if (in != m.subject) return 0;
            break;
        case AT_END:
            if (*in) return 0;
            break;
        case ANY_CHAR:
            if (!*in) return 0;
            m.input++;
            break;
        case IN_SET:
        case NOT_IN_SET: {
            bool member = *in && strchr(text_operand(scan), *in);
            if (!*in || member == (scan[0] == NOT_IN_SET)) return 0;
            m.input++;
            break;
        }
        case CHAR_CLASS:
            if (!*in || !in_class(*operand(scan), *in)) return 0;
            m.input++;
            break;
        case WORD_START:
            if (!is_word(static_cast<unsigned char>(*in))) return 0;
            if (in != m.subject && is_word(static_cast<unsigned char>(in[-1]))) return 0;
            break;
        case WORD_END:
            if (is_word(static_cast<unsigned char>(*in))) return 0;
            break;
        case LITERAL: {
            const char* lit = text_operand(scan);
            if (*lit != *in) return 0;
            size_t len = strlen(lit);
            if (len > 1 && strncmp(lit, in, len) != 0) return 0;
            m.input += len;
            break;
        }
        case EMPTY:
        case LOOP_BACK:
            break;
        case ALTERNATIVE:
            // A choice of one way is entered without saving anything.
            if (next && next[0] == ALTERNATIVE) return choose(m, scan);
            next = operand(scan);
            break;
        case REPEAT_STAR:
        case REPEAT_PLUS:
            return repeat(m, scan, next);
        default:
            if (scan[0] >= GROUP_OPEN && scan[0] < GROUP_OPEN + 10) return group(m, scan, next, GROUP_OPEN);
            if (scan[0] >= GROUP_CLOSE && scan[0] < GROUP_CLOSE + 10) return group(m, scan, next, GROUP_CLOSE);
            return report("regexp corruption", -99);
        }
        scan = next;
    }
    return report("corrupted pointers", -99);
}

int attempt(MATCHER& m, const REGEXP* re, const char* at) {
    for (int i = 0; m.slots && i < m.nmatch; i++) m.slots[i] = {-1, -1};
    m.input = at;
    m.depth = 0;
    int result = walk(m, re->program + 1);
    if (result == 1 && m.slots && m.nmatch >= 1)
        m.slots[0] = {static_cast<int>(at - m.subject), static_cast<int>(m.input - m.subject)};
    return result;
}

int search(MATCHER& m, const REGEXP* re) {
    const char* s = m.subject;
    if (re->anchored) return attempt(m, re, s);
    if (re->first_char) {
        // An attempt's error counts as a failure here.
        do {
            if (attempt(m, re, s) == 1) return 1;
        } while (!gave_up(m) && *s && (s = strchr(s + 1, re->first_char)));
        return 0;
    }
    int result;
    do {
        result = attempt(m, re, s);
    } while (result == 0 && !gave_up(m) && *s++);
    return result;
}

// The substitution of tmpl into dest, or only its count when dest is null:
// the bytes produced, or -1 when a group runs past the subject's end.
long substitute(const char* subject, const char* tmpl, const REGMATCH* slots, char* dest) {
    long n = 0;
    for (const char* t = tmpl; *t;) {
        char ch = *t++;
        int slot = -1;
        if (ch == '&') slot = 0;
        else if (ch == '\\' && *t >= '0' && *t <= '9') slot = *t++ - '0';
        if (slot < 0) {
            if (ch == '\\' && (*t == '\\' || *t == '&')) ch = *t++;
            if (dest) dest[n] = ch;
            n++;
            continue;
        }
        const REGMATCH& s = slots[slot];
        if (s.start < 0 || s.end <= s.start) continue;
        if (strnlen(subject, s.end) < static_cast<size_t>(s.end)) return -1;
        if (dest) memcpy(dest + n, subject + s.start, s.end - s.start);
        n += s.end - s.start;
    }
    if (dest) dest[n] = 0;
    return n;
}

}  // namespace

int re_comp_w(REGEXP** out, const char* pattern, char* message, int len) {
    message_out = message;
    message_len = len;
    int rc = re_comp_w(out, pattern);
    message_out = nullptr;
    return rc;
}

int re_comp_w(REGEXP** out, const char* pattern) {
    if (!out) return report("Invalid out regexp pointer", -1);
    if (!pattern) return report("Invalid expression", -1);

    COMPILER c{};
    c.parse = pattern;
    c.next_group = 1;
    c.size = 1;  // the magic byte
    int flags;
    if (!parse_alternation(c, false, flags)) return c.error;
    if (c.size >= MAX_PROGRAM) return report("regexp too big", -2);

    REGEXP* re = static_cast<REGEXP*>(malloc(sizeof(REGEXP) + c.size));
    if (!re) return report("out of space", -3);
    c = COMPILER{};
    c.parse = pattern;
    c.next_group = 1;
    c.code = re->program;
    emit(c, RE_MAGIC);
    if (!parse_alternation(c, false, flags)) {
        free(re);
        return c.error;
    }
    set_hints(re, flags);
    re->sub_count = c.next_group;
    *out = re;
    return 0;
}

int regexec(const REGEXP* re, const char* subject, int nmatch, REGMATCH* slots) {
    if (!re || !subject) return report("NULL argument to regexec", -1);
    if (re->program[0] != RE_MAGIC) return report("corrupted regexp", -1);
    if (re->required && !strstr(subject, re->required)) return 0;
    MATCHER m{subject, subject, slots, nmatch < 0 ? 0 : nmatch, 0, 0, false, false};
    int result = search(m, re);
    if (m.too_deep) return report("match too deep", -99);
    if (m.too_long) return report("match too long", -99);
    return result;
}

int re_nsubexp(const REGEXP* re) {
    if (!re) return report("NULL argument to re_nsubexp", -1);
    if (re->program[0] != RE_MAGIC) return report("corrupted regexp", -1);
    return re->sub_count;
}

int regsub_size(const REGEXP* re, const char* subject, const char* tmpl, REGMATCH* slots) {
    if (!re || !subject || !tmpl || !slots) return report("NULL parameter to regsub", -1);
    if (re->program[0] != RE_MAGIC) return report("damaged regexp", -1);
    int result = regexec(re, subject, 10, slots);
    if (result != 1) return result;
    long size = substitute(subject, tmpl, slots, nullptr) + 1;
    if (size > INT_MAX) return report("substitution too big", -3);
    return size;
}

int regsub(const char* subject, const char* tmpl, const REGMATCH* slots, char* dest) {
    if (!subject || !tmpl || !slots || !dest) return report("NULL parameter to regsub", -1);
    return substitute(subject, tmpl, slots, dest) < 0 ? -99 : 1;
}

int regsub_alloc(const REGEXP* re, const char* subject, const char* tmpl, char** out) {
    if (out) *out = nullptr;
    if (!re || !subject || !tmpl || !out) return report("NULL parameter to regsub", -1);
    if (re->program[0] != RE_MAGIC) return report("damaged regexp", -1);
    REGMATCH slots[10];
    int size = regsub_size(re, subject, tmpl, slots);
    if (size <= 0) return size;
    char* dest = static_cast<char*>(malloc(size));
    if (!dest) return report("out of memory allocating substitute destination", -3);
    int result = regsub(subject, tmpl, slots, dest);
    if (result < 0) free(dest);
    else *out = dest;
    return result;
}

void re_error_text(int code, const REGEXP*, char* buf, int size) {
    if (!buf || size < 1) return;
    const char* text;
    switch (code < 0 ? code : 0) {
    case 0: text = "no errors detected"; break;
    case -1: text = "invalid argument"; break;
    case -2: text = "regular expression too big"; break;
    case -3: text = "out of memory"; break;
    case -4: text = "parenteses () not balanced"; break;
    case -5: text = "invalid character range"; break;
    case -6: text = "brackets [] not balanced"; break;
    case -7: text = "quantifier operator invalid"; break;
    case -8: text = "invalid escape \\ sequence"; break;
    case -99: text = "internal error!"; break;
    default:
        snprintf(buf, size, "unknown error code (0x%x)!", 0u - static_cast<unsigned>(code));
        return;
    }
    snprintf(buf, size, "%s", text);
}

void re_free(REGEXP* re) { free(re); }

}  // namespace regexp
