// kvr: the plugin driven from the command line through our host, the way a
// Xojo application drives it. Every byte of compression work goes through
// the plugin's registered members; kvr itself only walks folders, reads and
// writes plain files and prints.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "Version.h"
#include "host/Host.h"
#include "tools/Cli.h"
#include "tools/Commands.h"
#include "tools/Files.h"

namespace {

using kvr::Command;

// CommandUsage appends this text for every command whose options accept "source", so the rows
// below need not repeat it in their own help.
const char kSourceHelp[] =
    "  --source S   how the archive is opened: file (default), string (the whole\n"
    "               file read into a string), memory (into a MemoryBlock), or\n"
    "               offset:N (the archive starts N bytes into the file)\n";

// Each row holds the command word, its synopsis, a summary, the help text, the accepted options
// and the function that runs it. In the options come the letters without a value, the letters with
// one, the long options without a value, the long options with one, and the lowest and highest
// level digit. Commands without a level carry 0, -1, an empty range, while gzip starts at 1
// because it offers no -0. Row order is the order in which Usage prints the commands. Names must
// be unique: main's lookup keeps the last match, "kvr help NAME" the first.
const Command kCommands[] = {
    {"zip", "[-0..-9] [-P PASSWORD] [-j] [-A 0|1|2] [-z COMMENT] [-T N] [-q] ARCHIVE PATH...",
     "add files and folders to a zip archive, entry by entry",
     "Adds each PATH to ARCHIVE; folders are added with everything below them.\n"
     "Entry names are the paths as given, relative and with \"/\"; folders become\n"
     "entries ending in \"/\". Each entry is dated with the file's modification time\n"
     "and carries its permissions. Names that are not plain ASCII are marked as\n"
     "UTF-8. Files of 4 GiB or more are written as zip64 entries.\n"
     "\n"
     "  -0 .. -9     compression level; -0 stores (default -6)\n"
     "  -P PASSWORD  encrypt every file with traditional zip encryption\n"
     "  -j           store base names only, no folder entries\n"
     "  -r           accepted for habit's sake: folders are always added whole\n"
     "  -A MODE      0: create ARCHIVE, replacing a file of that name (default);\n"
     "               1: write a new archive after the end of an existing file;\n"
     "               2: add to an existing archive\n"
     "  -z COMMENT   the archive's comment\n"
     "  -T N         threads that deflate files at once (CompressionThreads): 0, one\n"
     "               per processor (default); 1, none besides kvr's own. The\n"
     "               archive is the same whatever N\n"
     "  -q           no progress line\n",
     {"jqr", "PAzT", {}, {}, 0, 9}, kvr::RunZip},
    {"compress-files", "[-0..-9] [-P PASSWORD] [--mode 0|1|2] [-T N] ARCHIVE SOURCEFOLDER NAME...",
     "put a list of files into a zip archive in one CompressFiles call",
     "Stores each NAME, a path relative to SOURCEFOLDER, in ARCHIVE with one call.\n"
     "An ARCHIVE path without any \".\" gets \".zip\" appended. The call's last\n"
     "message is printed when it is not empty.\n"
     "\n"
     "  -0 .. -9     compression level; -0 stores (default -9)\n"
     "  -P PASSWORD  encrypt every file\n"
     "  --mode M     0: leave an existing ARCHIVE untouched, keep folder parts of\n"
     "               the names (default); 1: replace ARCHIVE and store base names;\n"
     "               2: add to ARCHIVE (or create it) and store base names\n"
     "  -T N         threads that deflate files at once (CompressionThreads), as\n"
     "               for zip\n",
     {"", "PT", {}, {"mode"}, 0, 9}, kvr::RunCompressFiles},
    {"list", "[--json] [--source S] ARCHIVE", "list the entries of a zip archive",
     "Prints a table of the entries (sizes, method, ratio, date, CRC-32, name).\n"
     "\n"
     "  --json       print one JSON object instead: count, comment_hex and, for\n"
     "               every entry, name, name_hex, compressed, uncompressed, crc,\n"
     "               method, flag, dosdate, version, version_needed, internal_fa,\n"
     "               external_fa\n",
     {"", "", {"json"}, {"source"}, 0, -1}, kvr::RunList},
    {"test", "[-P PASSWORD] [--source S] ARCHIVE", "read every entry of a zip archive and check it",
     "Reads the data of every entry and checks its CRC-32; prints one line per\n"
     "entry, OK or the failing status. Exits with 1 when any entry fails.\n"
     "A file that begins with the gzip signature (and no --source) is read whole\n"
     "as gzip data instead; bytes after it are reported as gunzip reports them.\n"
     "\n"
     "  -P PASSWORD  password for encrypted entries\n",
     {"", "P", {}, {"source"}, 0, -1}, kvr::RunTest},
    {"cat", "[-P PASSWORD] [-i] [--source S] ARCHIVE ENTRY", "write one entry's data to standard output",
     "Finds ENTRY by its exact name and writes its data to standard output.\n"
     "\n"
     "  -P PASSWORD  password for an encrypted entry\n"
     "  -i           match the name without regard to ASCII letter case\n",
     {"i", "P", {}, {"source"}, 0, -1}, kvr::RunCat},
    {"extract", "[-P PASSWORD] [-o] [-j] [-T N] [-q] [--source S] [-d DEST] ARCHIVE [DEST]",
     "extract a whole zip archive with one ExtractFiles call",
     "Extracts every entry into DEST (default: the current folder; created when\n"
     "missing). Existing files are left alone unless -o is given. Entries whose\n"
     "names would lead outside DEST are not extracted. Every entry that was not\n"
     "extracted is named, and kvr then exits with 1. \"kvr unzip\" is the same\n"
     "command.\n"
     "\n"
     "  -d DEST      the destination folder\n"
     "  -P PASSWORD  password for the encrypted entries\n"
     "  -o           overwrite existing files\n"
     "  -j           drop folder parts: every file goes directly into DEST\n"
     "  -T N         threads that decode and write files at once, three at most\n"
     "               (CompressionThreads): 0, one per processor (default); 1, none\n"
     "               besides kvr's own. What is extracted is the same whatever N\n"
     "  -q           no progress line\n",
     {"ojq", "PdT", {}, {"source"}, 0, -1}, kvr::RunExtract},
    {"gzip", "[-1..-9] [-c] [-k] [-f] [-q] [-T N] FILE...", "compress files to FILE.gz",
     "Compresses each FILE to FILE.gz, which replaces FILE unless -k is given.\n"
     "\n"
     "  -1 .. -9     compression level (default -6)\n"
     "  -d           decompress instead, as kvr gunzip does\n"
     "  -c           write to standard output, keep FILE\n"
     "  -k           keep FILE\n"
     "  -f           replace an existing FILE.gz\n"
     "  -q           no progress line\n"
     "  -T N         threads that deflate blocks of a file at once\n"
     "               (CompressionThreads), as for zip; the output is the same\n"
     "               whatever N\n",
     {"ckfqd", "T", {}, {}, 1, 9}, kvr::RunGzip},
    {"gunzip", "[-c] [-k] [-f] [-q] FILE...", "decompress FILE.gz files",
     "Decompresses each FILE (named NAME.gz) to NAME, which replaces FILE unless -k\n"
     "is given. Bytes after the gzip data that do not begin another member are\n"
     "ignored with a warning, as gzip does, and kvr then exits with 2 (unless a\n"
     "file failed); zeros there pass in silence. Standard input is checked for\n"
     "them only when it is a file.\n"
     "\n"
     "  -c           write to standard output, keep FILE\n"
     "  -k           keep FILE\n"
     "  -f           replace an existing NAME\n"
     "  -q           no progress line, no warning\n",
     {"ckfq", "", {}, {}, 0, -1}, kvr::RunGunzip},
    {"deflate", "[-0..-9]", "compress standard input to a zlib stream on standard output",
     "Reads standard input and writes it as a zlib-format stream (RFC 1950), piece\n"
     "by piece.\n"
     "\n"
     "  -0 .. -9     compression level (default: zlib's default, 6)\n",
     {"", "", {}, {}, 0, 9}, kvr::RunDeflate},
    {"inflate", "", "decompress a zlib stream from standard input to standard output",
     "Reads a zlib-format stream (RFC 1950) on standard input and writes the data\n"
     "it holds to standard output, piece by piece.\n",
     {"", "", {}, {}, 0, -1}, kvr::RunInflate},
    {"crc32", "FILE...", "print the CRC-32 of files",
     "Prints the CRC-32 of each FILE (\"-\" is standard input) as eight lowercase\n"
     "hexadecimal digits, two spaces and the name.\n",
     {"", "", {}, {}, 0, -1}, kvr::RunCrc32},
    {"adler32", "FILE...", "print the Adler-32 of files",
     "Prints the Adler-32 of each FILE (\"-\" is standard input) as eight lowercase\n"
     "hexadecimal digits, two spaces and the name.\n",
     {"", "", {}, {}, 0, -1}, kvr::RunAdler32},
    {"describe", "[--json | --html FOLDER]", "list what the plugin registers",
     "Lists every class, property, method, shared method, constant and global\n"
     "method the plugin registers, with its declaration and a short description.\n"
     "  --json         the same as one JSON object\n"
     "  --html FOLDER  help pages: index.html and one page per class\n",
     {"", "", {"json"}, {"html"}, 0, -1}, kvr::RunDescribe},
};

// Looks the option up in the command's own table row, so the --source paragraph in the help cannot
// drift from what the row accepts.
bool TakesSource(const Command& c) {
  for (const auto& l : c.options.longValued)
    if (l == "source") return true;
  return false;
}

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing, so that piped output is not mixed with a complaint.
void Usage(FILE* out) {
  std::fputs(
      "usage: kvr [--plugin PATH] COMMAND [ARGS]\n"
      "       kvr COMMAND --help\n"
      "\n"
      "Drives the ZipKVR plugin through a Xojo host, as an application would.\n"
      "\n"
      "commands:\n",
      out);
  // Names are padded to 15 columns. The longest, compress-files, has 14 characters; a name of more
  // than 15 would push its summary out of line.
  for (const Command& c : kCommands) std::fprintf(out, "  %-15s %s\n", c.name, c.summary);
  std::fputs(
      "\n"
      "options:\n"
      "  --plugin PATH   the plugin library to load (default: the one beside kvr,\n"
      "                  then /usr/local/lib/kvr, then /usr/lib/kvr)\n"
      "  --help          this text; `kvr COMMAND --help` describes one command\n"
      "  --version       the version of ZipKVR and of the zlib the plugin uses\n"
      "\n"
      "exit codes: 0 success, 1 an operation failed, 2 a usage error, or for\n"
      "            gunzip and test (as gzip) data after the gzip data ignored\n",
      out);
}

// Summaries in the table are lower case and have no full stop, because Usage prints them as they
// are. Here the first letter is raised and the stop added: "list the entries of a zip archive"
// becomes "List the entries of a zip archive."
void CommandUsage(const Command& c, FILE* out) {
  std::string summary = c.summary;
  // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  // The help text is passed as an argument and not as the format, so a percent sign in it would
  // print literally.
  std::fprintf(out, "usage: kvr %s %s\n\n%s.\n\n%s", c.name, c.synopsis, summary.c_str(), c.help);
  if (TakesSource(c)) std::fputs(kSourceHelp, out);
}

// Looks beside the executable first and then, except on Windows, in the two system folders. The
// order must match what Usage says about --plugin.
std::string DefaultPluginPath(const char* argv0) {
  namespace fs = std::filesystem;
  // The error_code overloads report a failed lookup through ec instead of throwing. That matters
  // because main calls this function outside its try blocks.
  std::error_code ec;
#if defined(_WIN32)
  wchar_t module[32768];
  DWORD n = GetModuleFileNameW(nullptr, module, static_cast<DWORD>(std::size(module)));
  // GetModuleFileNameW returns 0 on failure and the full buffer size when the path was cut off.
  // Only a length strictly between the two is a complete path; otherwise argv0 is used.
  fs::path self = n > 0 && n < std::size(module) ? fs::path(std::wstring(module, n)) : fs::absolute(argv0, ec);
  const char* library = "ZipKVR.dll";
#else
  // On Linux this link leads to the running executable, and canonical resolves every symbolic link
  // on the way. A kvr started through a link in another folder therefore still finds the library
  // beside the real file. Where the link cannot be resolved, argv0 made absolute takes its place.
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0, ec);
  const char* library = "ZipKVR.so";
#endif
  fs::path beside = self.parent_path() / library;
  if (fs::exists(beside, ec)) return beside.string();
#if !defined(_WIN32)
  for (const char* dir : {"/usr/local/lib/kvr", "/usr/lib/kvr"}) {
    fs::path p = fs::path(dir) / library;
    if (fs::exists(p, ec)) return p.string();
  }
#endif
  // Nothing was found. The path beside kvr is returned all the same, so that the load fails later
  // with a message naming a concrete file.
  return beside.string();
}

// Prints ZipKVR's version and the version of zlib inside the loaded plugin.
int PrintVersion(const std::string& plugin) {
  // Printed before the plugin is touched, so kvr's own version appears even when loading fails and
  // the result is kExitFailed.
  std::printf("ZipKVR %s\n", KVR_VERSION);
  xhost::Host h;
  try {
    h.Load(plugin);
    xhost::Obj z = h.New("ZLibCompressKVR");
    std::printf("zlib %s\n", h.Get<xhost::Str>(z, "Version").bytes().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr: cannot ask the plugin %s for zlib's version: %s\n", plugin.c_str(), e.what());
    return kvr::kExitFailed;
  }
  return kvr::kExitOk;
}

}  // namespace

// Works in a fixed order: options before the command, the command's lookup, its arguments, the
// plugin, then the run. Whatever can be answered without the plugin, such as help and usage
// errors, is settled before it is loaded.
int main(int argc0, char** argv0) {
#if defined(__GLIBC__)
  // Pieces of a few hundred KiB come and go on every call. By default glibc
  // serves them with mmap or hands the top of the heap back to the system
  // each time one is released, and pays for fresh zeroed pages on the next:
  // keep them in the heap instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Blocks below 32 MiB now stay in the heap, and its free top is returned only once it exceeds
  // 128 MiB. Setting these values also turns off glibc's own adjustment of the thresholds.
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
#if defined(_WIN32)
  // Data goes through standard input and output byte for byte.
  _setmode(_fileno(stdin), _O_BINARY);
  // In text mode the Windows runtime would write each "\n" as "\r\n" and take a Ctrl-Z in the
  // input as its end, which corrupts binary data.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::vector<std::string> argv = kvr::CommandLine(argc0, argv0);
  const size_t argc = argv.size();
  std::string plugin;
  bool version = false;
  // Only words before the command are read here, starting after the program name. The first word
  // that is none of these options ends the loop, so in "kvr list --json" the --json is left for
  // ParseArgs. An unknown option placed here is looked up as a command and rejected as one.
  size_t i = 1;
  for (; i < argc; ++i) {
    if (argv[i] == "--plugin") {
      if (i + 1 >= argc) {
        std::fputs("kvr: option --plugin needs a value\nTry 'kvr --help'.\n", stderr);
        return kvr::kExitUsage;
      }
      // Takes the next word whatever it looks like and steps over it. When --plugin is repeated,
      // the last one counts.
      plugin = argv[++i];
    } else if (argv[i].rfind("--plugin=", 0) == 0) {
      // "--plugin=" is 9 characters long, so "--plugin=/x/ZipKVR.so" yields "/x/ZipKVR.so". An
      // empty value leaves plugin empty, which means the default path.
      plugin = argv[i].substr(9);
    } else if (argv[i] == "--help" || argv[i] == "-h") {
      Usage(stdout);
      return kvr::kExitOk;
    } else if (argv[i] == "--version") {
      // Only noted here, because a --plugin that follows must still decide which library is asked
      // for zlib's version.
      version = true;
    } else {
      break;
    }
  }
  if (version) return PrintVersion(plugin.empty() ? DefaultPluginPath(argv0[0]) : plugin);
  // Running kvr without a command is a usage error, unlike --help, which prints the same text to
  // standard output and succeeds.
  if (i >= argc) {
    Usage(stderr);
    return kvr::kExitUsage;
  }
  std::string name = argv[i];
  // "help" has no row in the table. Followed by a name found there, it prints that command's help;
  // any other use falls through to the general text.
  if (name == "help") {
    if (i + 1 < argc) {
      name = argv[i + 1];
      for (const Command& c : kCommands)
        if (name == c.name) {
          CommandUsage(c, stdout);
          return kvr::kExitOk;
        }
    }
    Usage(stdout);
    return kvr::kExitOk;
  }
  // Replaced before the lookup, so the alias needs no row, and messages and help speak of extract.
  if (name == "unzip") name = "extract";
  const Command* command = nullptr;
  for (const Command& c : kCommands)
    if (name == c.name) command = &c;
  if (!command) {
    std::fprintf(stderr, "kvr: unknown command '%s'\nTry 'kvr --help'.\n", name.c_str());
    return kvr::kExitUsage;
  }

  kvr::ParsedArgs args;
  try {
    // i is the command's index, and the words after it are passed on. In "kvr --plugin P list
    // a.zip" i is 3 and the copy starts at index 4. With nothing after the command the range is
    // empty.
    args = kvr::ParseArgs(command->options, std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end()));
  } catch (const kvr::HelpRequested&) {
    CommandUsage(*command, stdout);
    return kvr::kExitOk;
  } catch (const kvr::UsageFailure& e) {
    std::fprintf(stderr, "kvr %s: %s\nTry 'kvr %s --help'.\n", command->name, e.what(), command->name);
    return kvr::kExitUsage;
  }

  if (plugin.empty()) plugin = DefaultPluginPath(argv0[0]);
  // Declared outside the try block because the command runs on this same host after loading.
  xhost::Host h;
  try {
    h.Load(plugin);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr: cannot load the plugin %s: %s\n", plugin.c_str(), e.what());
    return kvr::kExitFailed;
  }

  // gzip -d is gunzip, as people type it.
  if (command->run == kvr::RunGzip && args.Has("d"))
    for (const Command& c : kCommands)
      if (std::string_view(c.name) == "gunzip") command = &c;
  // Built after the switch to gunzip, so the context and the messages below carry that name. args
  // keeps what was parsed with gzip's options, so gunzip's runner also receives letters from that
  // set.
  kvr::Context context{h, command->name, args.Has("q")};
  const char* cmd = command->name;
  try {
    // The runner's result becomes the exit code, which lets a command report more than success or
    // failure, as gunzip does with 2 for ignored data.
    return command->run(context, args);
  } catch (const kvr::UsageFailure& e) {
    std::fprintf(stderr, "kvr %s: %s\nTry 'kvr %s --help'.\n", cmd, e.what(), cmd);
    return kvr::kExitUsage;
  } catch (const kvr::OperationFailure& e) {
    std::fprintf(stderr, "kvr %s: %s\n", cmd, e.what());
  } catch (const xhost::HostException& e) {
    std::fprintf(stderr, "kvr %s: the plugin raised %s: %s\n", cmd, e.className.c_str(), e.message.c_str());
  } catch (const xhost::UsageError& e) {
    std::fprintf(stderr, "kvr %s: this plugin build does not provide what the command needs: %s\n", cmd, e.what());
  } catch (const std::bad_alloc&) {
    // Handlers are tried in order and bad_alloc derives from std::exception, so this one has to
    // stand before the general handler.
    std::fprintf(stderr, "kvr %s: out of memory\n", cmd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvr %s: %s\n", cmd, e.what());
  }
  // Reached after every failure except a usage error, which has already returned. Output produced
  // before the failure is pushed out here.
  std::fflush(stdout);
  return kvr::kExitFailed;
}
