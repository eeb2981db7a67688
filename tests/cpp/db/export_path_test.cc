/*
 * Checks how a caller's path is resolved against an optional base folder and then opened for
 * import or export. Table tests pass paths to resolve_export_path and compare the resolved path or
 * the exact error text; later tests put the same kinds of path through open_import_file and
 * open_export_location. The message helpers spell out the full expected wording, so a change to an
 * error text must be made here as well. SwappingOps takes the place of the system FileOps to alter
 * the tree between resolution and open. Tests that touch the disk build their own temporary
 * folder.
 */
#include "db/export_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace quelm::export_path_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Folds success and failure into one string, so that a table row can expect either a path or an
// error message and a mismatch prints whichever came back.
std::string outcome(const Result<fs::path>& r) { return r ? r->string() : r.error().message(); }
// The error of an open, or "opened".
template <class T>
std::string refusal(const Result<T>& r) {
  return r ? std::string("opened") : r.error().message();
}

// The path is quoted as the caller wrote it, not in a normalised form.
std::string traversal(std::string_view path) {
  return fmt::format("Validation error on path: Path '{}' contains '..' traversal — rejected for security", path);
}
// `resolved` is the path after links are followed and `base` is the canonical base, so callers
// must pass canonical paths for the texts to match.
std::string outside(std::string_view path, const fs::path& resolved, const fs::path& base) {
  return fmt::format("Validation error on path: Path '{}' resolves to '{}' which is outside the allowed directory '{}'",
                     path, resolved.string(), base.string());
}
std::string no_file_name(std::string_view path) {
  return fmt::format("Validation error on path: Path '{}' has no filename component — cannot resolve against base",
                     path);
}
std::string dangling(std::string_view path) {
  return fmt::format(
      "Validation error on path: Path '{}' is a symbolic link whose target does not exist — rejected for security",
      path);
}
// Failures while resolving carry no path, unlike failures at the open, whose message names the
// file.
const std::string kNotFound = "IO error: No such file or directory (os error 2)";

void touch(const fs::path& p, std::string_view content = "x") {
  testing::write_file(p, std::vector<uint8_t>(content.begin(), content.end()));
}

// A base folder B with B/exports/a.jsonl, a sibling B2, a folder outside with a file, and links
// inside B: to a file outside, to a file inside, to the folder outside, and to nothing.
struct Tree {
  TempDir tmp;
  fs::path base, base2, out;
  Tree() {
    // The resolver reports canonical paths, and the temporary folder may itself lie behind a link;
    // without this the string comparisons could fail.
    base = fs::canonical(tmp.path()) / "B";
    // The name begins with the base's own name, so a check that compared plain string prefixes
    // would take "B2/x.jsonl" as lying inside "B".
    base2 = fs::canonical(tmp.path()) / "B2";
    out = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(base / "exports");
    fs::create_directories(base2);
    fs::create_directories(out);
    touch(base / "exports" / "a.jsonl");
    touch(out / "file.jsonl", "secret");
    fs::create_symlink(out / "file.jsonl", base / "out_link");
    fs::create_symlink(base / "exports" / "a.jsonl", base / "in_link");
    fs::create_symlink(out, base / "dir_link");
    fs::create_symlink(tmp.path() / "nowhere", base / "dangling");
  }
};

TEST(ExportPathTest, WithoutABasePathsComeBackUnchangedButNeverClimb) {
  // Only a whole ".." component is refused: "a..b", "..c" and "x.." pass as ordinary names.
  // "a/../b" is refused although it stays within its folder, and "./x.jsonl" keeps its "./", so
  // nothing is normalised without a base.
  const std::pair<std::string, std::string> cases[] = {
      {"/anywhere/at/all.jsonl", "/anywhere/at/all.jsonl"},
      {"relative/x.jsonl", "relative/x.jsonl"},
      {"a..b/..c/x..", "a..b/..c/x.."},
      {"./x.jsonl", "./x.jsonl"},
      {"../x.jsonl", traversal("../x.jsonl")},
      {"a/../b", traversal("a/../b")},
      {"/tmp/..", traversal("/tmp/..")},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(outcome(resolve_export_path(std::nullopt, path, *FileOps::system())), want) << path;
}

TEST(ExportPathTest, WithABaseEveryPathResolvesInsideIt) {
  Tree t;
  const fs::path& b = t.base;
  // The last name may be missing, but its folder may not: "exports/new.jsonl" resolves while
  // "missing/a.jsonl" is not found. "exports/" exists and resolves whole; "nosuch/" neither exists
  // nor has a last name to add to a resolved folder. The ".." row would lead to a file outside,
  // yet expects the traversal message, so that check comes before the one on the resolved place.
  const std::pair<std::string, std::string> cases[] = {
      {"exports/a.jsonl", (b / "exports/a.jsonl").string()},
      {"exports/new.jsonl", (b / "exports/new.jsonl").string()},
      {"exports//./new.jsonl", (b / "exports/new.jsonl").string()},
      {"x.jsonl", (b / "x.jsonl").string()},
      {(b / "exports/new.jsonl").string(), (b / "exports/new.jsonl").string()},
      {"in_link", (b / "exports/a.jsonl").string()},
      {"", b.string()},  // the base itself qualifies
      {"exports/", (b / "exports").string()},
      {"missing/a.jsonl", kNotFound},
      {"nosuch/", no_file_name("nosuch/")},
      {"nosuch/.", no_file_name("nosuch/.")},
      {"out_link", outside("out_link", t.out / "file.jsonl", b)},
      {"dir_link/new.jsonl", outside("dir_link/new.jsonl", t.out / "new.jsonl", b)},
      {(t.out / "x.jsonl").string(), outside((t.out / "x.jsonl").string(), t.out / "x.jsonl", b)},
      {(t.base2 / "x.jsonl").string(), outside((t.base2 / "x.jsonl").string(), t.base2 / "x.jsonl", b)},
      {"dangling", dangling("dangling")},
      {"exports/../../outside/file.jsonl", traversal("exports/../../outside/file.jsonl")},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(outcome(resolve_export_path(b, path, *FileOps::system())), want) << path;

  // A base given through a link or with "." components is compared in its canonical form.
  fs::create_symlink(b, t.tmp.path() / "base_link");
  EXPECT_EQ(outcome(resolve_export_path(t.tmp.path() / "base_link" / ".", "x.jsonl", *FileOps::system())), (b / "x.jsonl").string());
  // A base that does not exist fails every call.
  EXPECT_EQ(outcome(resolve_export_path(t.tmp.path() / "no_base", "x.jsonl", *FileOps::system())), kNotFound);
  // This path is absolute and its folder exists, so the error can come only from the base.
  EXPECT_EQ(outcome(resolve_export_path(t.tmp.path() / "no_base", (b / "x.jsonl").string(), *FileOps::system())), kNotFound);
}

std::string read_all(int fd) { return read_to_end(fd, {}, *FileOps::system()).value(); }

TEST(ExportPathTest, OpeningAppliesTheSameRules) {
  Tree t;
  auto in = open_import_file(t.base, "in_link", *FileOps::system());
  ASSERT_TRUE(in) << in.error().message();
  // "x" is the content of exports/a.jsonl: a link whose target stays inside the base is followed.
  EXPECT_EQ(read_all(in->get()), "x");
  EXPECT_EQ(refusal(open_import_file(t.base, "out_link", *FileOps::system())),
            outside("out_link", t.out / "file.jsonl", t.base));
  EXPECT_EQ(refusal(open_import_file(t.base, "dangling", *FileOps::system())), dangling("dangling"));
  // The folder exists, so the path resolves; the missing file is found only at the open, and the
  // message therefore names it.
  EXPECT_EQ(
      refusal(open_import_file(t.base, "exports/none.jsonl", *FileOps::system())),
      "IO error: " + (t.base / "exports/none.jsonl").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(refusal(open_export_location(t.base, "dangling", *FileOps::system())), dangling("dangling"));
  // A link to nothing is refused even with no base to confine it, and the message quotes the
  // absolute path as given.
  EXPECT_EQ(refusal(open_export_location(std::nullopt, (t.base / "dangling").string(), *FileOps::system())),
            dangling((t.base / "dangling").string()));
  EXPECT_EQ(refusal(open_export_location(t.base, "exports", *FileOps::system())),
            "IO error: " + (t.base / "exports").string() + ": Is a directory (os error 21)");

  auto at = open_export_location(t.base, "exports/a.jsonl", *FileOps::system());
  ASSERT_TRUE(at) << at.error().message();
  // The location keeps the final name apart from the full path, and `replaces` tells whether a
  // file already stood there.
  EXPECT_EQ(at->name, "a.jsonl");
  EXPECT_TRUE(at->replaces);
  EXPECT_EQ(at->path, t.base / "exports/a.jsonl");
  auto fresh = open_export_location(t.base, "exports/new.jsonl", *FileOps::system());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->replaces);
}

// A FileOps that runs `swap` once, just before the walk opens the entry `name`: what an
// attacker with write access to the base could do between the resolution and the open.
class SwappingOps : public FileOps {
 public:
  SwappingOps(std::string name, std::function<void()> swap) : name_(std::move(name)), swap_(std::move(swap)) {}
  // The comparison relies on the walk opening one component at a time: `path` is then "sub" or
  // "data.jsonl", not the joined path.
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    if (!swapped_ && name_ == path) {
      // Set before the swap runs, so a later open of the same name passes straight through.
      swapped_ = true;
      swap_();
    }
    return FileOps::openat(dir_fd, path, flags, mode);
  }
  bool swapped() const { return swapped_; }

 private:
  std::string name_;
  std::function<void()> swap_;
  bool swapped_ = false;
};

TEST(ExportPathTest, ALinkSwappedInAfterTheResolutionIsRefused) {
  Tree t;
  fs::create_directories(t.base / "sub");
  touch(t.base / "sub" / "data.jsonl", "inside");
  // The outside file bears the same name as the inside one, so a walk that followed the swapped
  // folder link would find a real file and open it, not fail for want of one.
  touch(t.out / "data.jsonl", "secret");
  // Both swaps rename the original instead of removing it, so that the loop can put it back.
  const auto swap_folder = [&] {
    fs::rename(t.base / "sub", t.base / "sub_was");
    fs::create_symlink(t.out, t.base / "sub");
  };
  const auto swap_file = [&] {
    fs::rename(t.base / "sub" / "data.jsonl", t.base / "sub" / "was.jsonl");
    fs::create_symlink(t.out / "data.jsonl", t.base / "sub" / "data.jsonl");
  };
  // The message names the path as it was resolved before the swap, not the target of the new link.
  const std::string refused = outside("sub/data.jsonl", t.base / "sub/data.jsonl", t.base);
  // `read` picks the opener: true for import, false for export.
  const struct {
    std::string name;
    std::function<void()> swap;
    bool read;
  } cases[] = {
      {"sub", swap_folder, true},
      {"sub", swap_folder, false},
      {"data.jsonl", swap_file, true},
      {"data.jsonl", swap_file, false},
  };
  for (const auto& c : cases) {
    SwappingOps ops(c.name, c.swap);
    const std::string got = c.read ? refusal(open_import_file(t.base, "sub/data.jsonl", ops))
                                   : refusal(open_export_location(t.base, "sub/data.jsonl", ops));
    // Shows that the walk opened this name through `ops`; otherwise the case would not have tested
    // a swap at all.
    EXPECT_TRUE(ops.swapped()) << c.name;
    EXPECT_EQ(got, refused) << c.name << " " << c.read;
    // Undo the swap for the next case.
    if (fs::is_symlink(t.base / "sub")) {
      // Removes the link itself, not the folder it points to, so the outside files stay for the
      // next case.
      fs::remove(t.base / "sub");
      fs::rename(t.base / "sub_was", t.base / "sub");
    }
    if (fs::is_symlink(t.base / "sub" / "data.jsonl")) {
      fs::remove(t.base / "sub" / "data.jsonl");
      fs::rename(t.base / "sub" / "was.jsonl", t.base / "sub" / "data.jsonl");
    }
  }
  // An export that opened the outside file for writing could have changed it.
  EXPECT_EQ(testing::read_text(t.out / "data.jsonl"), "secret");
}

TEST(ExportPathTest, WithoutABaseAnExportCreatesItsFolders) {
  TempDir tmp;
  const fs::path file = tmp / "a" / "b" / "c.jsonl";
  auto at = open_export_location(std::nullopt, file.string(), *FileOps::system());
  ASSERT_TRUE(at) << at.error().message();
  // Missing parent folders are made when there is no base; with one, a missing folder is an error,
  // as "missing/a.jsonl" shows above.
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b"));
  EXPECT_EQ(at->name, "c.jsonl");
  EXPECT_EQ(at->path, file);

  // A file where a folder must be.
  touch(tmp / "plain");
  auto blocked = open_export_location(std::nullopt, (tmp / "plain" / "x.jsonl").string(), *FileOps::system());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<err::Io>());
  // The error names the component that blocked the walk, not the whole path asked for.
  EXPECT_EQ(blocked.error().message(), "IO error: " + (tmp / "plain").string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(tmp / "plain" / "x.jsonl"));

  // An unconfined link at the final name is followed, as an open would.
  touch(tmp / "target.jsonl");
  fs::create_symlink(tmp / "target.jsonl", tmp / "link.jsonl");
  auto linked = open_export_location(std::nullopt, (tmp / "link.jsonl").string(), *FileOps::system());
  ASSERT_TRUE(linked);
  // The name is the target's, not the link's, and `replaces` is true because the target exists.
  EXPECT_EQ(linked->name, "target.jsonl");
  EXPECT_TRUE(linked->replaces);
}

// Both openers take regular files only, and say what stands there instead: a FIFO would hang
// an import for ever and a folder would fail at its first read. A NUL byte in a path would
// cut the name the system sees ("a\0b.jsonl" would write "a"): refused, creating nothing.
TEST(ExportPathTest, OnlyRegularFilesAreOpenedAndNulBytesAreRefused) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
  fs::create_directories(base / "folder");
  // This is the name the NUL path would be cut to, so a truncated open would succeed here and be
  // noticed.
  touch(base / "a");
  // The length is needed: built from the literal alone, the string would end after "a". One byte,
  // the NUL and the seven of "b.jsonl" make 9.
  const std::string nul_path = std::string("a\0b.jsonl", 9);
  const std::string nul_error =
      "IO error: path 'a\\0b.jsonl' contains a NUL byte, which no file name can hold";
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a FIFO", "pipe", "IO error: " + (base / "pipe").string() + ": a FIFO, not a regular file"},
      {"a folder", "folder", "IO error: " + (base / "folder").string() + ": Is a directory (os error 21)"},
      {"a NUL byte", nul_path, nul_error},
  };
  for (const Case& c : cases) {
    for (const bool confined : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (confined ? ", confined" : ", unconfined"));
      const std::optional<fs::path> dir = confined ? std::optional(base) : std::nullopt;
      // Without a base, a relative path would be looked up in the working directory, so the FIFO
      // and the folder get absolute paths. The NUL path stays as it is because its error quotes it
      // unchanged.
      const std::string path = confined || c.path == nul_path ? c.path : (base / c.path).string();
      auto in = open_import_file(dir, path, *FileOps::system());
      ASSERT_FALSE(in);
      EXPECT_TRUE(in.error().is<err::Io>());
      EXPECT_EQ(in.error().message(), c.error);
      auto out = open_export_location(dir, path, *FileOps::system());
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
  EXPECT_EQ(testing::read_text(base / "a"), "x");
  // The unconfined NUL case is relative, so a truncated export would have left "a" in the working
  // directory.
  EXPECT_FALSE(fs::exists("a"));
  // The plain name opens, so the refusals above came from the NUL byte and not from the file.
  EXPECT_TRUE(open_import_file(base, "a", *FileOps::system()).has_value());
}

}  // namespace
}  // namespace quelm::export_path_test
