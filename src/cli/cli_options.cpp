// iconv-cn's options, encoding names and help, and the module list of -l.
#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "generic_iconv/iconv_common_impl.h"

// The modules' directory when neither the option nor the environment names
// one: the build tree's converter is given the build tree's directory; the
// installed one, its path relative to the directory the program is in.
#if !defined(GI_DEFAULT_MODULE_DIR) && !defined(GI_MODULE_DIR_FROM_BIN)
#define GI_DEFAULT_MODULE_DIR "/usr/lib/iconv"
#endif

namespace cli {

namespace {

// Options that set bits of the module's behaviour word: names, the bits and
// a line of help; parsing, help text and the open with that word follow from
// the table. When several are given, the module's own precedence applies:
// discarding first, then "?", then hex text, then transliteration.
struct behavior_option {
    // Spelt without the leading "--", as getopt_long wants it; print_usage adds the dashes.
    const char *long_name;
    // ORed into options::behavior, so several of these options can be given together and the order
    // on the command line does not matter.
    int bits;
    // A further line of help brings its own newline and 25 spaces of indent, as "lenient" does,
    // since print_option indents only the first.
    const char *help;
};
// An entry's index is its option code: "replace-illegal" is entry 1, so parse_options sees
// OPT_BEHAVIOR_BASE + 1 and takes the bits from entry 1. Entries may be reordered freely, but the
// array size must equal their number: a slot left empty would have a null name, which ends
// getopt's table and cannot be made into a string by print_usage.
constexpr std::array<behavior_option, 9> BEHAVIOR_OPTIONS{{
    {"discard-illegal", CB_ILLEGAL_DISCARD, "drop illegal input instead of stopping"},
    {"replace-illegal", CB_REPLACE_INVALID, "write \"?\" for illegal input"},
    {"hex-illegal", CB_ILLEGAL_REPLACE_HEX, "write illegal input as hex text, IL--XX a byte"},
    {"discard-unrepresentable", CB_NON_ID_DISCARD, "drop characters the output cannot represent"},
    {"hex-unrepresentable", CB_NON_ID_REPLACE_HEX, "write them as hex text, NI--XX a byte"},
    {"translit", CB_NON_ID_TRANSLITERATE,
     "offer them to the transliteration library (\"?\" without it)"},
    {"restore-illegal-hex", CB_ILLEGAL_RESTORE_HEX,
     "turn IL--XX text in the input back into the byte XX"},
    {"restore-unrepresentable-hex", CB_NON_ID_RESTORE_HEX,
     "turn NI--XX text in the input back into the byte XX"},
    {"lenient", CB_LENIENT_READING,
     "read ISO-2022-CN with the Chinese sets designated into G0 too\n"
     "                         (ESC $ A, ESC $ ( G, ..., back with ESC ( B)"},
}};
// -c and //IGNORE, as in iconv(1).
constexpr int DISCARD_C = CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD;

void print_option(FILE *f, const char *shown, const char *help)
{
    // Help in the column of the others, below a name too long for it.
    if (strlen(shown) > 22) {
        // Two blanks, 22 columns of name and one blank put the help at column 25, which is also
        // the indent used here and in the fixed help text. The three have to change together.
        fprintf(f, "  %s\n                         %s\n", shown, help);
    } else {
        fprintf(f, "  %-22s %s\n", shown, help);
    }
}

void print_usage(FILE *f)
{
    // default_module_dir may return a pointer into this buffer, so it has to live until the
    // fprintf below is done.
    char dir_buf[PATH_MAX];
    // The six arguments after the text fill its %s in order: the program, the fallback input
    // encoding, the two default outputs, the environment variable and the directory. A line moved
    // within the text must take its argument along.
    fprintf(f,
            "Usage: %s [OPTION...] [FILE...]\n"
            "Convert text to ISO-2022-CN, or ISO-2022-CN back. Reads the FILEs in order,\n"
            "or standard input when none is given or FILE is \"-\"; writes standard output.\n"
            "\n"
            "  -f, --from-code=NAME   encoding of the input (default: the locale's,\n"
            "                         %s where that is plain ASCII)\n"
            "  -t, --to-code=NAME     encoding of the output (default %s;\n"
            "                         %s when the input is ISO-2022-CN); NAME//TRANSLIT\n"
            "                         means --translit, NAME//IGNORE means -c\n"
            "  -o, --output=FILE      write to FILE (\"-\": standard output); FILE is\n"
            "                         replaced only when the whole run succeeded\n"
            "  -l, --list             list the conversions of the module directory\n"
            "      --module-dir=DIR   take conversion modules from DIR\n"
            "                         (default: $%s, else %s)\n"
            "  -c                     drop illegal input and characters the output\n"
            "                         cannot represent; exit status 1 if any were\n"
            "      --strict           a character the output cannot represent is an\n"
            "                         error at its position, as illegal input is\n"
            "      --write=WORDS      how ISO-2022-CN is written, comma-separated:\n"
            "                         peer-friendly (the writing every peer reads\n"
            "                         best: the next two and iso-2022-cn-ext),\n"
            "                         so-after-designation, keep-so-set, iso-ir-165,\n"
            "                         and the sets: iso-2022-cn (GB 2312, CNS planes\n"
            "                         1, 2), iso-2022-cn-ext (and planes 3-7,\n"
            "                         ISO-IR-165) or all-sets (the default)\n",
            PROG, ASCII_LOCALE_FROM, DEFAULT_TO, DEFAULT_DECODED, MODULE_DIR_ENV,
            default_module_dir(dir_buf));
    for (const behavior_option &b : BEHAVIOR_OPTIONS) {
        // The four blanks stand where the other lines have "-f, ", so the long names line up. They
        // count towards the 22 columns: "discard-illegal" comes to 21 and fits,
        // "restore-illegal-hex" comes to 25 and gets a line of its own.
        const std::string shown = std::string("    --") + b.long_name;
        print_option(f, shown.c_str(), b.help);
    }
    // The one argument is the progress threshold in MiB, 4ll << 20 shifted back to 4. The 4 MiB
    // named under --jobs is plain text and does not follow the constant.
    fprintf(f,
            "      --progress         show bytes done, rate and time left on standard\n"
            "                         error (by default on a terminal, for inputs\n"
            "                         over %lld MiB; elsewhere as plain lines)\n"
            "      --no-progress      never show progress\n"
            "  -s, --silent           print no message about illegal or incomplete\n"
            "                         input or about replaced characters (the exit\n"
            "                         status still tells)\n"
            "      --verbose          print the name of each FILE on standard error\n"
            "                         before converting it\n"
            "  -j, --jobs=N           convert a regular file of more than 4 MiB on N\n"
            "                         threads, in chunks cut after line feeds, with\n"
            "                         the same result as on one (default: the\n"
            "                         available cores; -j 1 converts on one)\n"
            "  -h, -?, --help         show this help and exit\n"
            "      --usage            show a short usage message and exit\n"
            "  -V, --version          show the version and exit\n"
            "\n"
            "Encodings:\n"
            "  from  UTF-8 (also UTF8), UTF-16LE, each through a module of its own,\n"
            "        all of Unicode; UCS-2LE (also UCS-2, UNICODELITTLE), the BMP;\n"
            "        a byte-order mark is dropped; or any other encoding the C\n"
            "        library's iconv knows (GBK, BIG5, EUC-TW, GB18030, UTF-16, ...),\n"
            "        decoded by it into UTF-8 first\n"
            "  to    ISO-2022-CN (also ISO2022CN, ISO-2022-CN-EXT, csISO2022CN), 7-bit,\n"
            "        RFC 1922\n"
            "  or    from ISO-2022-CN (any of those names) to UCS-2LE (a character\n"
            "        beyond U+FFFF is written as \"?\"), UTF-8 or UTF-16LE, without a\n"
            "        byte-order mark, or to any other encoding the C library knows,\n"
            "        encoded by it from UTF-8\n"
            "A character the output cannot represent is written as \"?\" and counted;\n"
            "the count is printed at the end.\n"
            "\n"
            "Each FILE is converted as a text of its own. On illegal input standard\n"
            "output holds everything before it, properly closed (-o's FILE is left as\n"
            "it was), and the position printed counts bytes from the start of that\n"
            "FILE to the illegal bytes.\n"
            "Exit status: 0 on success, 1 on a conversion, input or output error (and\n"
            "after -c dropped anything), 64 on a usage error.\n",
            PROGRESS_MIN_BYTES >> 20);
}

// Splits "NAME//SUFFIX//SUFFIX" (or "NAME//A,B") into the name and the
// behaviour the suffixes ask for. Returns false for an unknown suffix.
bool split_target(const char *arg, options *opt)
{
    // The name ends at the first "//". "UTF-8//TRANSLIT//IGNORE" gives the name "UTF-8" and the
    // rest "TRANSLIT//IGNORE", which the loop below cuts into words.
    const char *sep = strstr(arg, "//");
    size_t n = sep != nullptr ? static_cast<size_t>(sep - arg) : strlen(arg);
    if (n >= sizeof opt->to_name) {
        n = sizeof opt->to_name - 1;  // refused as too long by the name check
    }
    memcpy(opt->to_name, arg, n);
    opt->to_name[n] = '\0';
    // This points into *opt itself, so a copy of the options would still refer to the original's
    // buffer. A second -t overwrites the name, while the behaviour bits gathered from the first
    // one's suffixes stay set.
    opt->to = opt->to_name;
    if (sep == nullptr) {
        return true;
    }
    std::string rest = sep + 2;
    // With commas turned into slashes, one separator serves both forms. The "//" between two
    // suffixes then yields an empty word in the middle, which is skipped below.
    std::replace(rest.begin(), rest.end(), ',', '/');
    size_t pos = 0;
    // pos may equal the size, where substr still gives an empty word; that is how "NAME//" passes
    // as a name without suffixes. Past the size substr would throw, so the loop leaves at the last
    // word instead of stepping on.
    while (pos <= rest.size()) {
        size_t end = rest.find('/', pos);
        std::string word =
            rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (strcasecmp(word.c_str(), "TRANSLIT") == 0) {
            opt->behavior |= CB_NON_ID_TRANSLITERATE;
        } else if (strcasecmp(word.c_str(), "IGNORE") == 0) {
            opt->behavior |= DISCARD_C;
            opt->discard_c = true;
        } else if (!word.empty()) {
            // Words before the unknown one have already changed *opt, so the options are not to be
            // used after a false return; parse_options ends with a usage error.
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return true;
}

// --write=WORD[,WORD...]: the writing options of a conversion into
// ISO-2022-CN, by the module's control requests.
bool parse_writing(const char *arg, options *opt)
{
    // Words are compared with case, and an empty one is unknown: an empty argument, a doubled
    // comma or a trailing comma is refused, unlike the empty suffixes in split_target. What no
    // word names keeps its -1, so no request is made for it.
    std::string list(arg);
    size_t start = 0;
    while (start <= list.size()) {
        // For the last word find returns npos, which min turns into the size.
        // "keep-so-set,iso-ir-165" has 22 characters: the words are [0, 11) and [12, 22), and
        // start then becomes 23, which ends the loop.
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string w = list.substr(start, end - start);
        if (w == "so-after-designation") {
            opt->write_so_after_designation = 1;
        } else if (w == "keep-so-set") {
            opt->write_keep_so_set = 1;
        } else if (w == "iso-ir-165") {
            opt->write_iso_ir_165 = 1;
        } else if (w == "iso-2022-cn") {
            // The repertoire is a single value, so the last word that sets it wins, whereas the
            // three flags add up.
            opt->write_repertoire = ICV_REPERTOIRE_ISO2022CN;
        } else if (w == "iso-2022-cn-ext") {
            opt->write_repertoire = ICV_REPERTOIRE_ISO2022CN_EXT;
        } else if (w == "all-sets") {
            opt->write_repertoire = ICV_REPERTOIRE_ALL;
        } else if (w == "peer-friendly") {
            // A shorthand that sets the same fields as the single words, so words after it can
            // still refine it: "peer-friendly,all-sets" keeps both SO flags and writes with all
            // sets. It leaves iso-ir-165 as it was.
            opt->write_so_after_designation = 1;
            opt->write_keep_so_set = 1;
            opt->write_repertoire = ICV_REPERTOIRE_ISO2022CN_EXT;
        } else {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Codes of options without a letter start above every char value, so they cannot collide with a
// short option, and option_error can tell a letter by optopt < 0x100. The behaviour options count
// up from their own base, which must stay last and clear of the codes before it.
enum : int {
    OPT_MODULE_DIR = 0x100,
    OPT_STRICT,
    OPT_PROGRESS,
    OPT_NO_PROGRESS,
    OPT_VERBOSE,
    OPT_USAGE,
    OPT_WRITE,
    OPT_BEHAVIOR_BASE = 0x200
};

// -? is --help, as in iconv(1). It is left out here: getopt then reports it
// as an unknown option whose letter is '?', which no other error has.
constexpr const char SHORT_OPTIONS[] = ":f:t:o:lcshVj:";

// The short usage of --usage: every option, wrapped as a terminal shows it.
void print_short_usage(const option *longopts)
{
    // Words are gathered in line, and a line is printed only when the next word would take it past
    // 79 columns. What is left at the end is printed after the last word.
    std::string line = std::string("Usage: ") + PROG;
    const size_t indent = line.size() + 1;
    auto add = [&](const std::string &word) {
        if (line.size() + 1 + word.size() > 79) {
            printf("%s\n", line.c_str());
            // One blank fewer than the indent, because the append below adds the separating blank.
            // "Usage: iconv-cn" has 15 characters, so words on later lines start at column 16,
            // right under the first word.
            line = std::string(indent - 1, ' ');
        }
        line += " " + word;
    };
    add("[-cls?V]");
    add("[-f NAME]");
    add("[-t NAME]");
    add("[-o FILE]");
    for (const option *o = longopts; o->name != nullptr; ++o) {
        const bool dir = strcmp(o->name, "module-dir") == 0;
        const bool file = strcmp(o->name, "output") == 0;
        add(std::string("[--") + o->name +
            (o->has_arg == no_argument ? ""
             : dir                     ? "=DIR"
             : file                    ? "=FILE"
                                       : "=NAME") +
            "]");
    }
    add("[FILE...]");
    printf("%s\n", line.c_str());
}

// The message of a getopt_long error, naming the option as it was typed. A
// long option's error leaves optind past its word and optopt 0 (unknown or
// ambiguous) or the option's value (an argument missing or not allowed); a
// short option's, the letter in optopt.
void option_error(int c, char **argv, const option *longopts)
{
    // For a short option inside a cluster such as "-xl", getopt has not yet moved past the word,
    // so this may be the word before it. That is why a short option is named by optopt and not by
    // this word.
    const char *word = argv[optind - 1];
    const bool long_word = strncmp(word, "--", 2) == 0;
    // optopt can hold a letter for a long option too, as "list" and "from-code" have letters as
    // values. "--list=x" arrives as '?' with 'l', which is a known letter, so it is not taken for
    // an unknown short option. The ':' needs its own test because strchr would find it at the head
    // of SHORT_OPTIONS.
    const bool short_letter =
        optopt > 0 && optopt < 0x100 &&
        (c == ':' || optopt == ':' || strchr(SHORT_OPTIONS, optopt) == nullptr);
    // "--from-code" without its argument arrives as ':' with 'f', just as "-f" does; only the
    // typed word tells them apart, and the long one goes on to the next test to be shown as typed.
    if (short_letter && !(c == ':' && long_word)) {
        const char shown[3] = {'-', static_cast<char>(optopt), '\0'};
        usage_error(c == ':' ? "missing argument of option" : "unknown option", shown);
        return;
    }
    if (c == ':') {
        usage_error("missing argument of option", word);
        return;
    }
    // A '?' with a known option's value: the option exists but was given "=...". "--strict=1"
    // comes here with OPT_STRICT in optopt.
    if (optopt != 0) {
        usage_error("no argument allowed for option", word);
        return;
    }
    // Only unknown and ambiguous long options are left, so the word starts with "--". The name is
    // taken without the dashes and without any "=value", to be compared as a prefix, the way
    // getopt_long accepts abbreviations.
    const std::string typed(word + 2, strcspn(word + 2, "="));
    std::string matches;
    int n = 0;
    for (const option *o = longopts; o->name != nullptr; ++o) {
        if (strncmp(o->name, typed.c_str(), typed.size()) == 0) {
            matches += (n++ > 0 ? ", --" : "--") + std::string(o->name);
        }
    }
    // "--hex" matches two names and is reported with "--hex-illegal, --hex-unrepresentable" in
    // parentheses. A prefix of just one name would have been accepted by getopt_long.
    if (n > 1) {
        usage_error("ambiguous option", ("--" + typed).c_str(), matches.c_str());
    } else {
        usage_error("unknown option", word);
    }
}

}  // namespace

// The result is either buf or a constant string, so callers must use the returned pointer and keep
// buf alive as long as they do.
const char *default_module_dir(char *buf)
{
#ifdef GI_MODULE_DIR_FROM_BIN
    // readlink does not terminate what it writes; the byte held back here is for the '\0' set
    // below.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX - 1);
    if (n > 0) {
        buf[n] = '\0';
        char *slash = strrchr(buf, '/');
        // The file name after the last slash is replaced by the relative path. For
        // "/usr/bin/iconv-cn" 9 bytes are kept, "/usr/bin/"; sizeof counts the terminator, so the
        // sum may be exactly PATH_MAX, and memcpy brings the terminator along.
        if (slash != nullptr &&
            static_cast<size_t>(slash + 1 - buf) + sizeof GI_MODULE_DIR_FROM_BIN <= PATH_MAX) {
            memcpy(slash + 1, GI_MODULE_DIR_FROM_BIN, sizeof GI_MODULE_DIR_FROM_BIN);
            return buf;
        }
    }
    // Without /proc the program cannot tell where it is; a relative path
    // would depend on the working directory, so no directory is used.
    return "/nonexistent/iconv-cn-module-dir";
#else
    (void)buf;
    return GI_DEFAULT_MODULE_DIR;
#endif
}

// Only prints; the caller still has to return STATUS_USAGE. The detail, when there is one, follows
// the quoted argument in parentheses.
void usage_error(const char *what, const char *arg, const char *detail)
{
    fprintf(stderr, "%s: %s '%s'%s%s%s\nTry '%s --help' for more information.\n", PROG, what, arg,
            detail != nullptr ? " (" : "", detail != nullptr ? detail : "",
            detail != nullptr ? ")" : "", PROG);
}

// Strings are kept as pointers into argv, which must outlive *opt. On -1 getopt's optind is at the
// first FILE. Any other result is the exit status, and *opt may then be half filled.
int parse_options(int argc, char **argv, options *opt)
{
    // Where an entry's value is a letter, the long option runs the same case as the short one; the
    // others have codes from the enum above.
    constexpr option FIXED[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"module-dir", required_argument, nullptr, OPT_MODULE_DIR},
        {"write", required_argument, nullptr, OPT_WRITE},
        {"strict", no_argument, nullptr, OPT_STRICT},
        {"progress", no_argument, nullptr, OPT_PROGRESS},
        {"no-progress", no_argument, nullptr, OPT_NO_PROGRESS},
        {"silent", no_argument, nullptr, 's'},
        {"verbose", no_argument, nullptr, OPT_VERBOSE},
        {"help", no_argument, nullptr, 'h'},
        {"usage", no_argument, nullptr, OPT_USAGE},
        {"version", no_argument, nullptr, 'V'},
        {"jobs", required_argument, nullptr, 'j'},
    };
    constexpr size_t NFIXED = sizeof FIXED / sizeof FIXED[0];
    // The extra element stays all zero and ends the table, both for getopt_long and for the loops
    // of print_short_usage and option_error that run to a null name.
    option longopts[NFIXED + BEHAVIOR_OPTIONS.size() + 1] = {};
    size_t nlong = 0;
    for (const option &o : FIXED) {
        longopts[nlong++] = o;
    }
    for (int i = 0; const behavior_option &b : BEHAVIOR_OPTIONS) {
        longopts[nlong++] = option{b.long_name, no_argument, nullptr, OPT_BEHAVIOR_BASE + i++};
    }
    opterr = 0;  // messages of our own, in our format
    int c;
    // The ':' at the head of SHORT_OPTIONS makes a missing argument come back as ':' instead of
    // '?', which option_error depends on.
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, longopts, nullptr)) != -1) {
        if (c == '?' && optopt == '?') {
            c = 'h';  // -?
        } else if (c == '?' || c == ':') {
            option_error(c, argv, longopts);
            return STATUS_USAGE;
        }
        switch (c) {
        case 'f':
            opt->from = optarg;
            break;
        case 't':
            if (!split_target(optarg, opt)) {
                usage_error("unknown suffix in encoding name", optarg);
                return STATUS_USAGE;
            }
            break;
        case 'o':
            // "-" is standard output, as an input "-" is standard input.
            opt->output = strcmp(optarg, "-") == 0 ? nullptr : optarg;
            break;
        case 'l':
            // Only noted here, so that a --module-dir later on the command line still counts.
            opt->list = true;
            break;
        case 'j': {
            char *end;
            errno = 0;
            unsigned long n = strtoul(optarg, &end, 10);
            // strtoul alone would take leading blanks, a sign or an empty string, so the first
            // character has to be 1 to 9. That also refuses 0, which in options::jobs means the
            // option was not given. "4x" fails at *end, and a number too large for the type at
            // errno.
            if (optarg[0] < '1' || optarg[0] > '9' || *end != '\0' || errno != 0 || n > 1024) {
                usage_error("invalid number of jobs", optarg, "1 to 1024");
                return STATUS_USAGE;
            }
            opt->jobs = static_cast<unsigned>(n);
            break;
        }
        case 'c':
            opt->behavior |= DISCARD_C;
            opt->discard_c = true;
            break;
        case OPT_MODULE_DIR:
            // An empty name would mean the working directory to the loader.
            if (optarg[0] == '\0') {
                usage_error("empty directory name in option", "--module-dir");
                return STATUS_USAGE;
            }
            opt->module_dir = optarg;
            break;
        case OPT_STRICT:
            opt->strict = true;
            break;
        case OPT_WRITE:
            if (!parse_writing(optarg, opt)) {
                usage_error("unknown writing option in", optarg);
                return STATUS_USAGE;
            }
            break;
        case OPT_PROGRESS:
            opt->progress = 1;
            break;
        case OPT_NO_PROGRESS:
            opt->progress = 0;
            break;
        case 's':
            opt->silent = true;
            break;
        case OPT_VERBOSE:
            opt->verbose = true;
            break;
        case OPT_USAGE:
            // Like --help and --version, this ends the run at once, so options after it are not
            // looked at. Standard output is buffered, and a write error may show only at the
            // flush, which then decides the exit status.
            print_short_usage(longopts);
            return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
        case 'h':
            print_usage(stdout);
            return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
        case 'V':
            printf("%s %s (module interface version %d)\n", PROG, VERSION, ICV_HOST_LIB_VERSION);
            return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
        default:
            // Turns the code back into the table index it was made from when longopts was filled.
            if (c >= OPT_BEHAVIOR_BASE &&
                c < OPT_BEHAVIOR_BASE + static_cast<int>(BEHAVIOR_OPTIONS.size())) {
                opt->behavior |= BEHAVIOR_OPTIONS[static_cast<size_t>(c - OPT_BEHAVIOR_BASE)].bits;
                break;
            }
            usage_error("unknown option", argv[optind - 1]);
            return STATUS_USAGE;
        }
    }
    // Tested after the loop, so the order of the options does not matter. It also catches -c,
    // //IGNORE and //TRANSLIT, which set such bits; the options for illegal input alone go
    // together with --strict.
    if (opt->strict && (opt->behavior & NON_ID_HANDLING)) {
        usage_error("--strict and an option for characters without a form exclude each other:",
                    "--strict");
        return STATUS_USAGE;
    }
    // Distinct from the exit statuses, which are 0, 1 and 64.
    return -1;
}

int list_modules(const char *module_dir)
{
    DIR *d = opendir(module_dir);
    if (d == nullptr) {
        fprintf(stderr, "%s: cannot read module directory %s: %s\n", PROG, module_dir,
                strerror(errno));
        return STATUS_FAILED;
    }
    std::vector<std::string> files;
    while (const dirent *e = readdir(d)) {
        const char *name = e->d_name;
        size_t len = strlen(name);
        // A module is named FROM%TO.so, as in "UTF-8%ISO2022-CN.so". Requiring the '%' leaves out
        // other shared objects and makes sure that the split below finds its separator.
        if (len > 3 && strcmp(name + len - 3, ".so") == 0 && strchr(name, '%') != nullptr &&
            name[0] != '.') {
            // The name is copied without its ".so", as the entry from readdir does not outlast
            // closedir.
            files.emplace_back(name, len - 3);
        }
    }
    closedir(d);
    // readdir gives no particular order; sorting keeps the list the same from run to run.
    std::sort(files.begin(), files.end());
    auto spellings = [](const std::string &name) {
        const char *names[16];
        // The loop reads only the slots of names, even if the count returned is larger than 16. A
        // name without known spellings is shown as the file name has it.
        size_t n = std::min<size_t>(icv_name_spellings(name.c_str(), names, 16), 16);
        std::string shown;
        for (size_t i = 0; i < n; ++i) {
            shown += (i > 0 ? ", " : "") + std::string(names[i]);
        }
        return n > 0 ? shown : name;
    };
    auto first = [](const std::string &name) {
        const char *names[1];
        return icv_name_spellings(name.c_str(), names, 1) > 0 ? std::string(names[0]) : name;
    };
    for (const std::string &f : files) {
        struct stat sb;
        const std::string path = std::string(module_dir) + "/" + f + ".so";
        // stat follows symbolic links, so a link to a regular file is listed, while a directory of
        // such a name or a dangling link is passed over.
        if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
            continue;
        }
        const std::string from = f.substr(0, f.find('%'));
        const std::string to = f.substr(f.find('%') + 1);
        printf("%s -> %s\t(%s.so)\n", first(from).c_str(), first(to).c_str(), f.c_str());
        // The C library's encodings are mentioned only beside UTF-8, because its front ends decode
        // into UTF-8 before the module and encode from UTF-8 after it.
        printf("  from: %s%s\n", spellings(from).c_str(),
               from == "UTF-8" ? "; any other encoding of the C library (iconv -l) through UTF-8"
                               : "");
        printf("  to:   %s%s\n", spellings(to).c_str(),
               to == "UTF-8" ? "; any other encoding of the C library (iconv -l) through UTF-8"
                             : "");
    }
    if (files.empty()) {
        fprintf(stderr, "%s: no conversion modules in %s\n", PROG, module_dir);
        return STATUS_FAILED;
    }
    return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
}

}  // namespace cli
