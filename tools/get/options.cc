/*
 * Turns the argument vector into a get_options and holds the usage text. The loop in parse_options
 * stores options as it meets them and sets bare words aside in pos; the checks after it give those
 * words their meaning and refuse options that do not fit the command. They wait for the whole line
 * because options may stand before or after the command. The first mistake ends the parse with
 * false and a message in why, and what was stored before it stays in o.
 */
#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "client.h"
#include "common/byte_count.h"

// The whole text is the format string of fprintf, with kDefaultPort for its one %d, so a percent
// sign added to it has to be doubled. The other defaults are typed in by hand and must follow
// get_options and parse_options.
void print_usage(FILE* to) {
  fprintf(to,
          "usage: dova3s-get [options] SERVER ls [ID]\n"
          "       dova3s-get [options] SERVER get ID [-o FILE | -o -] [-C]\n"
          "       dova3s-get [options] SERVER subs ID [-d DIR]\n"
          "       dova3s-get discover [--timeout S] [--json]\n"
          "\n"
          "Browses a dova3s server and downloads its files. SERVER is HOST[:PORT]\n"
          "(an IPv4 address or a host name; PORT defaults to %d) or the name a\n"
          "server announces on the network, as discover shows it (\"Living room\").\n"
          "ID is an identifier as ls shows it, such as Movies/2019/Clip.mp4.\n"
          "\n"
          "  ls [ID]           the roots, or the folders and files of folder ID\n"
          "  get ID            download the file ID into the current folder\n"
          "  subs ID           save the subtitle files of video ID\n"
          "  discover          the servers announced on the network, one a line:\n"
          "                    name, host, address:port, version, platform\n"
          "\n"
          "options:\n"
          "  -l                ls: add each file's size in bytes\n"
          "  -h                ls -l: sizes as 1.5 MiB\n"
          "      --json        ls: one JSON document, {\"folders\":[...],\"files\":[...]},\n"
          "                    the server's records unchanged; discover: {\"servers\":[...]}\n"
          "  -o FILE           get: save as FILE; -o - writes to standard output\n"
          "  -C                get: continue a partial download (FILE.part or FILE)\n"
          "      --block N     get: bytes per request, K and M allowed (default 1M)\n"
          "      --max-read N  the server's max_read when it was raised (default 4M);\n"
          "                    a larger --block ends the connection otherwise\n"
          "  -d DIR            subs: save into DIR, made if missing (default: the\n"
          "                    current folder); -o makes the folders of FILE too\n"
          "      --force       subs: replace files of the same name (default: keep them)\n"
          "  -s, --silent      no progress line and no final line\n"
          "      --timeout S   seconds a reply may take (default 30; more for long ones);\n"
          "                    discover: how long to listen (default 2)\n"
          "      --order O     byte order of action words: big (default) or little\n"
          "  -v, --verbose     each request and reply header on standard error\n"
          "      --help        this text\n"
          "  -V, --version     the version\n"
          "\n"
          "exit status: 0 done, 1 the network, the server or a local file failed\n"
          "(or ls found no such folder, or discover no server), 2 the command line\n"
          "was wrong, 130 Ctrl-C\n"
          "(128 + the signal).\n",
          kDefaultPort);
}

bool parse_options(int argc, char** argv, get_options* o, std::string* why) {
  std::vector<std::string> pos;
  // block and timeout_ms hold defaults, so their values cannot tell whether the option was typed;
  // the checks after the loop need to know.
  bool block_given = false, timeout_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string val;
    // Puts the option's value into val: from --block=64K the part after the equals sign, from
    // --block 64K or -o FILE the next argument, which ++i keeps the loop from reading again. So -o
    // -C takes -C as the file name.
    auto need = [&](const char* name) {
      size_t eq = a.find('=');
      if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        val = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) {
        *why = std::string(name) + " needs a value";
        return false;
      }
      val = argv[++i];
      return true;
    };
    // Matches the bare option or, for names with two dashes, NAME=VALUE. The size test wants at
    // least one character after the equals sign, so --block= ends as an unknown option; so does
    // -o=FILE, as s[1] is not a dash.
    auto is = [&](const char* s) {
      size_t n = strlen(s);
      return a == s || (a.size() > n + 1 && a.compare(0, n, s) == 0 && a[n] == '=' && s[1] == '-');
    };
    if (a == "--help") {
      o->help = true;
    } else if (a == "-h") {
      o->human = true;
    } else if (a == "-v" || a == "--verbose") {
      o->verbose = true;
    } else if (a == "-V" || a == "--version") {
      o->version = true;
    } else if (a == "-l") {
      o->long_list = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "-C") {
      o->resume = true;
    } else if (a == "--force") {
      o->force = true;
    } else if (a == "-s" || a == "--silent") {
      o->silent = true;
    } else if (is("-o")) {
      if (!need("-o")) return false;
      o->out = val;
      // An empty out means that -o was not given, so an empty name has to stop here. The
      // assignment binds tighter than the comma: the message is stored first, then false is
      // returned.
      if (val.empty()) return *why = "-o needs a file name, or - for standard output", false;
    } else if (is("-d")) {
      if (!need("-d")) return false;
      o->dir = val;
      if (val.empty()) return *why = "-d needs a folder", false;
    } else if (is("--block") || is("--max-read")) {
      bool blk = a.rfind("--block", 0) == 0;
      if (!need(blk ? "--block" : "--max-read")) return false;
      uint64_t v = 0;
      // At most 64 MiB: the widest max_read a server can have.
      if (!parse_byte_count(val.c_str(), 1, 64ull << 20, &v))
        return *why =
                   "\"" + val + "\" is not a byte count from 1 to 64M (such as 65536, 64K or 1M)",
               false;
      if (blk) {
        o->block = static_cast<uint32_t>(v);
        block_given = true;
      } else {
        o->max_read = static_cast<uint32_t>(v);
      }
    } else if (is("--timeout")) {
      if (!need("--timeout")) return false;
      char* end = nullptr;
      double s = strtod(val.c_str(), &end);
      // Refuses text without a number, text after it (5s) and, by the negated comparison, NaN. The
      // upper limit keeps the product below within an int: 86400 s are 86400000 ms.
      if (end == val.c_str() || *end != '\0' || !(s >= 0.1) || s > 86400)
        return *why = "--timeout takes seconds, from 0.1 to 86400", false;
      o->timeout_ms = static_cast<int>(s * 1000);
      timeout_given = true;
    } else if (is("--order")) {
      if (!need("--order")) return false;
      if (val == "big")
        o->little = false;
      else if (val == "little")
        o->little = true;
      else
        return *why = "--order is big or little", false;
    } else if (a.size() > 2 && a[0] == '-' && a[1] != '-' &&
               a.find_first_not_of("lhsCv", 1) == std::string::npos) {
      // Flags together, as in ls -lh.
      for (char f : a.substr(1)) {
        // The test above lets through these five letters alone, so a flag added here must join its
        // list too. A group with an option that takes a value, such as -lo, is unknown.
        if (f == 'l') o->long_list = true;
        if (f == 'h') o->human = true;
        if (f == 's') o->silent = true;
        if (f == 'C') o->resume = true;
        if (f == 'v') o->verbose = true;
      }
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      *why = "unknown option " + a;
      return false;
    } else {
      // A lone - gets here too, as does an empty argument.
      pos.push_back(a);
    }
  }
  // Help and version need no server, so the checks on the bare words are skipped; a wrong option
  // anywhere on the line has already failed in the loop.
  if (o->help || o->version) return true;
  // Alone, since a server may be named "discover" too.
  if (pos.size() == 1 && pos[0] == "discover") {
    o->command = pos[0];
    if (!timeout_given) o->timeout_ms = 2000;
    if (o->long_list || o->human || !o->out.empty() || o->resume || block_given ||
        !o->dir.empty() || o->force || o->little)
      return *why = "only --timeout, --json and -v go with discover", false;
    return true;
  }
  if (pos.size() < 2) {
    *why = pos.empty() ? "no server given" : "no command given (ls, get or subs)";
    return false;
  }
  o->server = pos[0];
  o->command = pos[1];
  if (o->command != "ls" && o->command != "get" && o->command != "subs") {
    *why = "unknown command \"" + o->command + "\" (ls, get or subs)";
    return false;
  }
  if (pos.size() > 3) {
    *why = "too many arguments after " + o->command;
    return false;
  }
  // A missing ID is fine for ls alone, which then shows the roots; the next check stops get and
  // subs, with an empty ID argument as well.
  if (pos.size() == 3) o->id = pos[2];
  if (o->command != "ls" && o->id.empty()) {
    *why = o->command + " needs the identifier of a file (see ls)";
    return false;
  }
  // discover has returned by now, so its --json is not refused here.
  if (o->command != "ls" && (o->long_list || o->json || o->human))
    return *why = "-l, -h and --json go with ls", false;
  if (o->command != "get" && (!o->out.empty() || o->resume || block_given))
    return *why = "-o, -C and --block go with get", false;
  if (o->command != "subs" && !o->dir.empty()) return *why = "-d goes with subs", false;
  if (o->command != "subs" && o->force) return *why = "--force goes with subs", false;
  if (o->resume && o->out == "-")
    return *why = "-C needs a file to continue; it cannot continue standard output", false;
  // Compared only now, because --max-read may come after --block. --block 8M alone is 8388608,
  // above the 4M default, and fails; with --max-read 8M beside it the two are equal and pass.
  if (o->block > o->max_read) {
    char m[200];
    snprintf(m, sizeof m,
             "--block %u is above max_read (%u bytes): the server would end the connection; if "
             "its host raised max_read, say so with --max-read",
             o->block, o->max_read);
    *why = m;
    return false;
  }
  return true;
}
