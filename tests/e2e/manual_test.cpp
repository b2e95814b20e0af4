// The manual page and make install: the page renders without a warning, and make install puts
// the program and the page where PREFIX and DESTDIR say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_kit.h"

namespace {

const std::string kSource = BRIVO_SOURCE_DIR;
const std::string kBuild = BRIVO_BINARY_DIR;

struct Shell {
  int status = -1;
  std::string output;  // standard output
};

Shell shell(const std::string& command) {
  Shell r;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return r;
}

// The page as plain text, on lines long enough that nothing is wrapped or hyphenated.
std::string plain_page(const std::string& page) {
  return shell("groff -man -Tascii -rLL=3000n -rHY=0 -P-cbou '" + page + "' 2>/dev/null").output;
}

// Runs of white space as one space.
std::string squeezed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool white = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\a';
    if (white && (out.empty() || out.back() == ' ')) continue;
    out += white ? ' ' : c;
  }
  return out;
}

// Each page renders without a warning and has its parts.
TEST(Manual, RendersWithoutWarnings) {
  if (!e2e::on_path("groff")) GTEST_SKIP() << "groff is not installed";
  struct Page {
    const char* name;
    std::vector<const char*> parts;
  };
  const Page pages[] = {
      {"brivo.1",
       {"SYNOPSIS", "TERMINAL", "ENVIRONMENT", "EXIT STATUS", "FILES", "EXAMPLES", "DIAGNOSTICS",
        "BRIVO_FOSSIL", "-TMPFILE.$$$", "Ends the switches", "SEE ALSO", "brivo_cable(1)"}},
      {"brivo_cable.1",
       {"SYNOPSIS", "ENDS", "OPTIONS", "CARRIER", "EXIT STATUS", "EXAMPLES", "--follow-carrier",
        "--carrier-drop", "tcp-listen:", "SEE ALSO", "brivo(1)"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    const std::string page = kSource + "/doc/" + p.name;
    // Warnings go to standard error; -z throws the rendering away.
    const Shell checked = shell("groff -man -ww -z '" + page + "' 2>&1");
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.output, "");
    if (!e2e::on_path("man")) continue;
    const Shell shown =
        shell("MANWIDTH=80 MAN_KEEP_FORMATTING= man -l '" + page + "' 2>&1 >/dev/null");
    EXPECT_EQ(shown.output, "");
    // Justified lines space their words as they need.
    const std::string text = squeezed(shell("MANWIDTH=80 man -l '" + page + "' | col -b").output);
    for (const char* part : p.parts) EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

// The cable's page names every option the cable takes, and the cable every option of its page.
TEST(Manual, CablePageHasEveryOption) {
  if (!e2e::on_path("groff")) GTEST_SKIP() << "groff is not installed";
  const std::string page = squeezed(plain_page(kSource + "/doc/brivo_cable.1"));
  const std::string help = shell("'" + kBuild + "/brivo_cable' --help").output;
  static const std::regex option("--[a-z][a-z-]*");
  std::set<std::string> in_help;
  std::set<std::string> in_page;
  for (std::sregex_iterator m(help.begin(), help.end(), option), e; m != e; ++m)
    in_help.insert(m->str());
  for (std::sregex_iterator m(page.begin(), page.end(), option), e; m != e; ++m)
    in_page.insert(m->str());
  EXPECT_GT(in_help.size(), 10u);
  EXPECT_EQ(in_page, in_help);
}

std::string unescaped(const std::string& literal) {
  std::string out;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\\' || i + 1 == literal.size()) {
      out += literal[i];
      continue;
    }
    const char c = literal[++i];
    out += c == 'n'   ? '\n'
           : c == 'r' ? '\r'
           : c == 't' ? '\t'
           : c == 'a' ? '\a'
           : c == 'b' ? '\b'
                      : c;
  }
  return out;
}

// The fixed pieces of a message as the program has it: its text between the parts it fills in
// (printf conversions), each trimmed; pieces too short to tell apart are left out.
std::vector<std::string> fixed_pieces(const std::string& text) {
  static const std::regex conversion("%[-+ #0-9.]*(l|ll|z)?[dsucxXi]");
  std::vector<std::string> pieces;
  std::sregex_token_iterator it(text.begin(), text.end(), conversion, -1);
  for (; it != std::sregex_token_iterator(); ++it) {
    std::string piece = squeezed(*it);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    if (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
    if (piece.size() >= 3) pieces.push_back(piece);
  }
  return pieces;
}

struct Message {
  std::string file;
  std::string text;
};

// What the program prints, from its sources: the format of every printf, the parts of every
// line a host line says once, and the reasons a line gives for not opening. The terminal's own
// texts and the banner and usage are shown elsewhere in the page; of start-up and the terminal
// only the driver lines ("- ", "+ ") count here.
std::vector<Message> program_messages() {
  static const std::regex printf_call(R"re(printf\(\s*"((?:[^"\\]|\\.)*)")re");
  static const std::regex snprintf_call(R"re(snprintf\([^,]*,[^,]*,\s*"((?:[^"\\]|\\.)*)")re");
  static const std::regex composed(R"re((?:say_once\(|reason = |failure\()([^;]*);)re");
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  static const std::regex constant(R"re(\bk[A-Z]\w*)re");
  std::vector<Message> found;
  for (const auto& entry : e2e::fs::recursive_directory_iterator(kSource + "/src")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string file = entry.path().filename().string();
    const std::string code = e2e::read_file(entry.path());
    const bool driver_lines_only = file == "terminal.cpp" || file == "startup.cpp";
    for (std::sregex_iterator m(code.begin(), code.end(), printf_call), end; m != end; ++m) {
      std::string text = unescaped((*m)[1]);
      const size_t start = text.find_first_not_of("\r\n");
      const std::string shown = start == std::string::npos ? "" : text.substr(start);
      if (driver_lines_only && shown.rfind("- ", 0) != 0 && shown.rfind("+ ", 0) != 0) continue;
      found.push_back({file, text});
    }
    for (std::sregex_iterator m(code.begin(), code.end(), snprintf_call), end; m != end; ++m) {
      found.push_back({file, unescaped((*m)[1])});
    }
    for (std::sregex_iterator m(code.begin(), code.end(), composed), end; m != end; ++m) {
      const std::string call = (*m)[1];
      for (std::sregex_iterator l(call.begin(), call.end(), literal), e; l != e; ++l) {
        found.push_back({file, unescaped((*l)[1])});
      }
      // A text the reason names by its constant (kBusy).
      for (std::sregex_iterator k(call.begin(), call.end(), constant), e; k != e; ++k) {
        const std::regex definition("constexpr char " + k->str() +
                                    R"re(\[\] = "((?:[^"\\]|\\.)*)")re");
        std::smatch d;
        if (std::regex_search(code, d, definition)) found.push_back({file, unescaped(d[1])});
      }
    }
  }
  return found;
}

// DIAGNOSTICS lists every message: each fixed piece of each one stands there.
TEST(Manual, DiagnosticsListEveryMessage) {
  if (!e2e::on_path("groff")) GTEST_SKIP() << "groff is not installed";
  const std::string text = squeezed(plain_page(kSource + "/doc/brivo.1"));
  const size_t at = text.find(" DIAGNOSTICS ");
  ASSERT_NE(at, std::string::npos);
  const std::string diagnostics = text.substr(at);
  const std::vector<Message> messages = program_messages();
  ASSERT_GT(messages.size(), 40u) << "the sources were not found where they were looked for";
  for (const Message& m : messages) {
    for (const std::string& piece : fixed_pieces(m.text)) {
      EXPECT_NE(diagnostics.find(piece), std::string::npos)
          << m.file << ": \"" << piece << "\" is not in DIAGNOSTICS";
    }
  }
}

TEST(Manual, MakeInstallHonoursPrefixAndDestdir) {
  if (!e2e::on_path("make")) GTEST_SKIP() << "make is not installed";
  e2e::TempDir root;
  const Shell installed = shell("make -s -C '" + kSource + "' install BUILD='" + kBuild +
                                "' PREFIX=/opt/brivo DESTDIR='" + root.path().string() + "' 2>&1");
  ASSERT_EQ(installed.status, 0) << installed.output;
  // The programs installed are the ones built, each with its page.
  for (const std::string name : {"brivo", "brivo_cable"}) {
    SCOPED_TRACE(name);
    const e2e::fs::path program = root / ("opt/brivo/bin/" + name);
    const e2e::fs::path page = root / ("opt/brivo/share/man/man1/" + name + ".1");
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0) << installed.output;
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(e2e::read_file(page), e2e::read_file(kSource + "/doc/" + name + ".1"));
    EXPECT_EQ(e2e::read_file(program), e2e::read_file(kBuild + "/" + name));
  }
  const Shell help = shell("'" + (root / "opt/brivo/bin/brivo_cable").string() + "' --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: brivo_cable"), std::string::npos) << help.output;
  const Shell usage = shell("'" + (root / "opt/brivo/bin/brivo").string() + "' /X </dev/null 2>&1");
  EXPECT_EQ(usage.status, 255);
  EXPECT_NE(usage.output.find("Usage:"), std::string::npos) << usage.output;
}

// make and make install on a machine without GoogleTest: a build directory of its own in which
// the package cannot be found, the program and the cable built and installed, and no test built.
TEST(Manual, MakeInstallNeedsNoTestFramework) {
  if (!e2e::on_path("make") || !e2e::on_path("cmake")) GTEST_SKIP() << "make or cmake is missing";
  e2e::TempDir root;
  const std::string build = (root / "build").string();
  const Shell installed =
      shell("make -s -C '" + kSource + "' install JOBS=4 BUILD='" + build +
            "' CMAKE_FLAGS='-DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON'"
            " PREFIX=/usr DESTDIR='" + (root / "dest").string() + "' 2>&1");
  ASSERT_EQ(installed.status, 0) << installed.output;
  const Shell usage =
      shell("'" + (root / "dest/usr/bin/brivo").string() + "' /X </dev/null 2>&1");
  EXPECT_EQ(usage.status, 255) << usage.output;
  EXPECT_TRUE(e2e::fs::exists(root / "dest/usr/bin/brivo_cable"));
  for (const auto& entry : e2e::fs::recursive_directory_iterator(build)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.size() > 5 && name.compare(name.size() - 5, 5, "_test") == 0)
        << entry.path() << " was built";
  }
}

}  // namespace
