// The setup script's backports source comes from the machine's own Debian source: its mirror
// (or proxy) and key, in either source format, and never from a host named in the repository.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

// Runs the backports script as a child process on source files made up for the test and compares
// its exit status and printed text with what is expected. The table test writes the files of a
// case into a fresh directory, hands their paths to backports_source in order, and matches the
// output against text built by stanza. Another test expects a failure with its message, and the
// last one reads the setup script as text without running it. A status of -1 means there was no
// exit code, which cannot be mistaken for a real one, as those run from 0 to 255.
struct ScriptRun {
  int status;
  std::string out;
};

// Runs scripts/backports-source on the given files; standard error joins standard output.
ScriptRun backports_source(const std::vector<std::string>& files) {
  std::string command = VELL_SOURCE_DIR "/scripts/backports-source";
  // Single quotes keep the shell from splitting or expanding a path, so a path may hold spaces but
  // no single quote.
  for (const std::string& file : files) command += " '" + file + "'";
  // With the two streams joined, a warning printed on success breaks the exact comparison of the
  // output, and the failure test can find the error message in the same string.
  command += " 2>&1";
  ScriptRun run{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // The pipe is drained to its end before pclose, which waits for the child; a child still writing
  // to a full pipe would otherwise not finish. The count n is passed on because the buffer has no
  // terminating zero.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code. A shell ended by a signal has no exit code and
  // is reported as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string stanza(const std::string& uri, const std::string& signed_by) {
  std::string out = "Types: deb\nURIs: " + uri + "\nSuites: bookworm-backports\nComponents: main\n";
  // An empty key means no Signed-By line. A key that starts with a line break, like the embedded
  // one below, leaves "Signed-By: " with its trailing space on a line of its own.
  if (!signed_by.empty()) out += "Signed-By: " + signed_by + "\n";
  return out;
}

TEST(BackportsSource, TakesTheMirrorAndKeyOfTheMachinesBookwormSource) {
  struct Case {
    const char* name;
    // When the name is empty, the second string is a file name instead of contents, and that file
    // is not created.
    std::vector<std::pair<std::string, std::string>> files;  // name, contents; in the order given
    std::string expected;
  };
  // In the deb822 format a line that starts with a space continues the field above it, and " ."
  // stands for an empty line, so these leading spaces must survive into the output.
  const std::string embedded_key =
      "\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR\n"
      " -----END PGP PUBLIC KEY BLOCK-----";
  // Wrong candidates stand before the right one and differ from it in the URI or the key, so that
  // picking them shows. In one_line_with_options the bookworm-updates line has the expected mirror
  // but no key: taking it would lose the Signed-By line.
  const Case cases[] = {
      {"deb822_after_the_security_stanza",
       {{"debian.sources",
         "Types: deb\nURIs: http://proxy.example:3142/debian-security\nSuites: bookworm-security\n"
         "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
         "# the archive\nTypes: deb deb-src\nURIs: http://proxy.example:3142/debian\n"
         "Suites: bookworm bookworm-updates\nComponents: main\n"
         "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"}},
       stanza("http://proxy.example:3142/debian", "/usr/share/keyrings/debian-archive-keyring.gpg")},
      {"deb822_first_of_several_uris_on_continued_lines",
       {{"debian.sources",
         "Types: deb\nURIs: mirror+file:/etc/apt/mirrors/debian.list\n http://other.example/debian\n"
         "Suites:\n bookworm\nComponents: main\n"}},
       stanza("mirror+file:/etc/apt/mirrors/debian.list", "")},
      {"deb822_embedded_key_kept_line_for_line",
       {{"debian.sources",
         "Types: deb\nURIs: https://m.example/debian\nSuites: bookworm\nComponents: main\n"
         "Signed-By:" +
             embedded_key + "\n"}},
       stanza("https://m.example/debian", embedded_key)},
      {"one_line_with_options",
       {{"sources.list",
         "# deb http://commented.example/debian bookworm main\n"
         "deb http://m.example/debian bookworm-updates main\n"
         "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://m.example/debian "
         "bookworm main contrib\n"}},
       stanza("http://m.example/debian", "/usr/share/keyrings/debian-archive-keyring.gpg")},
      {"deb822_disabled_stanzas_skipped",
       {{"debian.sources",
         "Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n\n"
         "Types: deb\nenabled: False\nURIs: http://off.example/debian\nSuites: bookworm\nComponents: main\n\n"
         "Types: deb\nURIs: http://m.example/debian\nSuites: bookworm\nComponents: main\nEnabled: yes\n"}},
       stanza("http://m.example/debian", "")},
      {"deb822_tabs_between_values",
       {{"debian.sources",
         "Types:\tdeb\tdeb-src\nURIs:\thttp://m.example/debian\nSuites:\tbookworm\tbookworm-updates\n"
         "Components:\tmain\tcontrib\nSigned-By:\t/usr/share/keyrings/debian-archive-keyring.gpg\t\n"}},
       stanza("http://m.example/debian", "/usr/share/keyrings/debian-archive-keyring.gpg")},
      {"deb822_crlf_line_ends",
       {{"debian.sources",
         "Types: deb\r\nURIs: http://m.example/debian-security\r\nSuites: bookworm-security\r\n"
         "Components: main\r\n\r\nTypes: deb\r\nURIs: http://m.example/debian\r\nSuites: bookworm\r\n"
         "Components: main\r\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\r\n"}},
       stanza("http://m.example/debian", "/usr/share/keyrings/debian-archive-keyring.gpg")},
      {"deb822_other_vendors_bookworm_stanza_first",
       {{"debian.sources",
         "Types: deb\nURIs: https://download.example.com/linux/debian\nSuites: bookworm\nComponents: stable\n"
         "Signed-By: /etc/apt/keyrings/vendor.asc\n\n"
         "Types: deb\nURIs: http://m.example/debian\nSuites: bookworm\nComponents: main\n"}},
       stanza("http://m.example/debian", "")},
      {"one_line_other_vendor_told_by_its_components",
       {{"sources.list",
         "deb https://download.example.com/linux/debian bookworm stable\n"
         "deb http://m.example/debian bookworm main\n"}},
       stanza("http://m.example/debian", "")},
      {"one_line_other_vendor_told_by_its_keyring",
       {{"sources.list",
         "deb [signed-by=/usr/share/keyrings/vendor-archive-keyring.gpg] https://apps.example.org/debian bookworm "
         "contrib\n"
         "deb http://m.example/debian bookworm main non-free-firmware # the archive\n"}},
       stanza("http://m.example/debian", "")},
      {"one_line_plain_after_a_missing_sources_file",
       {{"", "debian.sources"}, {"sources.list", "deb http://m.example/debian bookworm main\n"}},
       stanza("http://m.example/debian", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    std::vector<std::string> paths;
    for (const auto& [name, contents] : c.files) {
      if (name.empty()) {  // a file the machine does not have
        paths.push_back(dir.file(contents));
        continue;
      }
      paths.push_back(dir.file(name));
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the script reads it.
      std::ofstream(paths.back()) << contents;
    }
    const ScriptRun run = backports_source(paths);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.expected);
  }
}

// Three things must not count as a source here: debian.sources, which is passed but not created, a
// commented-out bookworm line, and a live line for another suite.
TEST(BackportsSource, FailsWhenNoSourceNamesBookworm) {
  fixtures::TempDir dir;
  std::ofstream(dir.file("sources.list")) << "# deb http://m.example/debian bookworm main\n"
                                          << "deb http://m.example/debian trixie main\n";
  const ScriptRun run = backports_source({dir.file("debian.sources"), dir.file("sources.list")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("no Debian bookworm source"), std::string::npos) << run.out;
}

// The mirror is the machine's: the setup script names no host of its own.
TEST(BackportsSource, TheSetupScriptNamesNoHost) {
  std::ifstream script(VELL_SOURCE_DIR "/scripts/install-deps");
  // Without this stop, a script that could not be opened would read as empty text and pass the
  // search below.
  ASSERT_TRUE(script.good());
  std::stringstream text;
  text << script.rdbuf();
  // The search covers the whole text, so a URL in a comment of the script fails the test too.
  EXPECT_EQ(text.str().find("://"), std::string::npos);
}

}  // namespace
