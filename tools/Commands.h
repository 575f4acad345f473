// The kvr commands. Each runs with the plugin loaded into the host and does
// its work through the plugin's registered members only; it returns the exit
// code or throws OperationFailure (exit 1). Host exceptions and declarations
// the plugin does not register are turned into messages by the caller.
#pragma once

#include <string>

#include "tools/Cli.h"

namespace kvr {

struct Command {
  const char* name;
  const char* synopsis;  // arguments after the name
  const char* summary;   // one line for `kvr --help`
  const char* help;      // the rest of `kvr COMMAND --help`
  OptionSet options;
  int (*run)(Context&, const ParsedArgs&);
};

int RunDescribe(Context&, const ParsedArgs&);
int RunZip(Context&, const ParsedArgs&);
int RunCompressFiles(Context&, const ParsedArgs&);
int RunList(Context&, const ParsedArgs&);
int RunTest(Context&, const ParsedArgs&);
int RunCat(Context&, const ParsedArgs&);
int RunExtract(Context&, const ParsedArgs&);
int RunGzip(Context&, const ParsedArgs&);
int RunGunzip(Context&, const ParsedArgs&);
int RunDeflate(Context&, const ParsedArgs&);
int RunInflate(Context&, const ParsedArgs&);
int RunCrc32(Context&, const ParsedArgs&);
int RunAdler32(Context&, const ParsedArgs&);

// kvr test on a file that begins with the gzip signature: it is read whole
// through GZipFileKVR, as gzip -t reads it.
bool IsGzipFile(const std::string& path);
int TestGzipFile(Context&, const ParsedArgs&, const std::string& path);

}  // namespace kvr
