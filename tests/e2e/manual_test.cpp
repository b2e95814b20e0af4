// The manual page and make install: the page renders without a warning, and make install puts
// the program and the page where PREFIX and DESTDIR say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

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

TEST(Manual, RendersWithoutWarnings) {
  if (!e2e::on_path("groff")) GTEST_SKIP() << "groff is not installed";
  const std::string page = kSource + "/doc/brivo.1";
  // Warnings go to standard error; -z throws the rendering away.
  const Shell checked = shell("groff -man -ww -z '" + page + "' 2>&1");
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.output, "");
  if (!e2e::on_path("man")) GTEST_SKIP() << "man is not installed";
  const Shell shown =
      shell("MANWIDTH=80 MAN_KEEP_FORMATTING= man -l '" + page + "' 2>&1 >/dev/null");
  EXPECT_EQ(shown.output, "");
  // Justified lines spread their words with extra spaces, which col turns into tabs: each run of
  // white space is read as one space.
  const Shell text = shell("MANWIDTH=80 man -l '" + page + "' | col -bx | tr -s ' '");
  for (const char* part : {"SYNOPSIS", "TERMINAL", "ENVIRONMENT", "EXIT STATUS", "FILES",
                           "EXAMPLES", "BRIVO_FOSSIL", "-TMPFILE.$$$", "Ends the switches"}) {
    EXPECT_NE(text.output.find(part), std::string::npos) << part;
  }
}

TEST(Manual, MakeInstallHonoursPrefixAndDestdir) {
  if (!e2e::on_path("make")) GTEST_SKIP() << "make is not installed";
  e2e::TempDir root;
  const Shell installed = shell("make -s -C '" + kSource + "' install BUILD='" + kBuild +
                                "' PREFIX=/opt/brivo DESTDIR='" + root.path().string() + "' 2>&1");
  ASSERT_EQ(installed.status, 0) << installed.output;
  const e2e::fs::path program = root / "opt/brivo/bin/brivo";
  const e2e::fs::path page = root / "opt/brivo/share/man/man1/brivo.1";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0) << installed.output;
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(e2e::read_file(page), e2e::read_file(kSource + "/doc/brivo.1"));
  // The program installed is the one built, and it runs.
  EXPECT_EQ(e2e::read_file(program), e2e::read_file(kBuild + "/brivo"));
  const Shell usage = shell("'" + program.string() + "' /X </dev/null 2>&1");
  EXPECT_EQ(usage.status, 255);
  EXPECT_NE(usage.output.find("Usage:"), std::string::npos) << usage.output;
}

}  // namespace
