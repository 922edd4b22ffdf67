/*
 * Exercises the UTF-8 path conversions, whole-file reads and writes, atomic replacement, recursive
 * delete and folder locks against real files. Each test builds its own temporary folder, sets up
 * files or links in it, makes the calls and then checks both the returned result and what is on
 * disk afterwards. Expected failures are told apart by error code and, where the wording matters,
 * by message. Tests of atomic writes compute the temporary's name through atomicTempPath on the
 * same thread, since that name depends on the calling thread, and they count folder entries to
 * catch leftovers.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// value() throws when the read failed, so an unreadable file fails the test instead of passing for
// an empty one.
std::string slurp(const fs::path& p) { return readFile(p).value(); }

TEST(Files, Utf8PathsRoundTrip) {
  // A hex escape takes in every hex digit that follows it, so the character after each escaped
  // letter must not be one: here they are '/', 't' and '.'.
  const std::string name = "\xE9\x85\x8D\xE7\xBD\xAE/\xC3\xA9t\xC3\xA9.json";  // 配置/été.json
  fs::path p = pathFromUtf8(name);
  EXPECT_EQ(pathToUtf8(p), name);
  EXPECT_EQ(pathToUtf8(p.filename()), "\xC3\xA9t\xC3\xA9.json");

  // The file is written through the converted path and read back through the raw UTF-8 name, so
  // both spellings must reach the same file on disk.
  TempDir dir;
  fs::create_directory(dir.file("\xE9\x85\x8D\xE7\xBD\xAE"));
  ASSERT_TRUE(writeFile(dir.path() / p, "x").has_value());
  EXPECT_EQ(slurp(dir.file(name)), "x");
}

TEST(Files, ReadMissingFileNamesPathAndReason) {
  TempDir dir;
  fs::path p = dir.file("missing.json");
  auto r = readFile(p);
  ASSERT_FALSE(r.has_value());
  // The code is the part that callers test on every platform; the text after the path comes from
  // the system and is fixed here only for POSIX.
  EXPECT_TRUE(r.error().is(kNotExistCode));
#ifdef _WIN32  // the system's text for the error follows
  EXPECT_TRUE(r.error().message().starts_with("open " + pathToUtf8(p) + ": ")) << r.error().message();
#else
  EXPECT_EQ(r.error().message(), "open " + pathToUtf8(p) + ": No such file or directory");
#endif
}

TEST(Files, WriteFileTruncates) {
  TempDir dir;
  fs::path p = dir.file("a.txt");
  ASSERT_TRUE(writeFile(p, "long content").has_value());
  ASSERT_TRUE(writeFile(p, "short").has_value());
  EXPECT_EQ(slurp(p), "short");
  // The length is given because a C string would end at the zero byte. The four bytes are 'a', 0,
  // 'b' and 0xFF, so neither a zero nor invalid UTF-8 may be cut or converted.
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(writeFile(p, binary).has_value());
  EXPECT_EQ(slurp(p), binary);
}

TEST(Files, AtomicWriteCreatesAndReplaces) {
  TempDir dir;
  fs::path target = dir.file("settings.json");
  ASSERT_TRUE(writeFileAtomic(target, "one").has_value());
  EXPECT_EQ(slurp(target), "one");
  ASSERT_TRUE(writeFileAtomic(target, "two, longer").has_value());
  EXPECT_EQ(slurp(target), "two, longer");
  // Empty data still reaches the sink as one empty piece and must replace the old text with an
  // empty file, not be skipped.
  ASSERT_TRUE(writeFileAtomic(target, "").has_value());
  EXPECT_EQ(slurp(target), "");
  // Temporary names go on with a dot and the writer tag, so the folder count that follows is the
  // check that covers them whatever the tag is.
  EXPECT_FALSE(fs::exists(dir.file("settings.json.tmp")));
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, StreamedAtomicWriteJoinsThePieces) {
  TempDir dir;
  fs::path target = dir.file("profiles.json");
  ASSERT_TRUE(writeFile(target, "old").has_value());
  auto st = writeFileAtomicStreamed(target, [](const FileSink& sink) -> Status {
    // The empty piece must neither end the write nor add anything: the four pieces join to the
    // eight bytes {"a": 1}.
    for (std::string_view piece : {"{", "", "\"a\": 1", "}"}) {
      if (auto s = sink(piece); !s) return s;
    }
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(slurp(target), "{\"a\": 1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, StreamedAtomicWriteThatFailsKeepsTheTarget) {
  TempDir dir;
  fs::path target = dir.file("profiles.json");
  ASSERT_TRUE(writeFile(target, "old").has_value());
  auto st = writeFileAtomicStreamed(target, [](const FileSink& sink) -> Status {
    // One piece goes out before the failure, so the temporary already exists when the producer
    // gives up and the clean-up has something to remove.
    if (auto s = sink("half of the new"); !s) return s;
    return fail("json: unsupported value: NaN");
  });
  ASSERT_FALSE(st.has_value());
  // The producer's error comes back word for word, with no path or prefix put before it.
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(slurp(target), "old");
  // The half-written temporary is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteAppliesModeAndSuffix) {
  TempDir dir;
  fs::path target = dir.file("secret.bin");
  ASSERT_TRUE(writeFileAtomic(target, "k", 0600, ".part").has_value());
#ifndef _WIN32  // Windows files have no mode bits
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. 0600 grants nothing to group or others, so a
  // usual umask such as 022 leaves it unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // The suffix has to match the one passed to the write; with the default this would look for a
  // name that was never used.
  EXPECT_FALSE(fs::exists(atomicTempPath(target, ".part")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteReplacesLeftOverTemporary) {
  TempDir dir;
  fs::path target = dir.file("profiles.json");
  ASSERT_TRUE(writeFile(target, "old").has_value());
  // Left by a crashed writer of the same name.
  ASSERT_TRUE(writeFile(atomicTempPath(target), "half written by a crash, and long").has_value());
  // Another writer's temporary file is not ours to delete or publish.
  ASSERT_TRUE(writeFile(dir.file("profiles.json.tmp"), "another writer's").has_value());
  // The write must first delete its own leftover, since the exclusive create fails on an existing
  // name. The plain .tmp file has no writer tag, so it is a different name and survives.
  ASSERT_TRUE(writeFileAtomic(target, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(atomicTempPath(target)));
  EXPECT_EQ(slurp(dir.file("profiles.json.tmp")), "another writer's");
}

TEST(Files, AtomicWriteDoesNotFollowALeftOverTemporaryLink) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  TempDir dir;
  fs::path outside = dir.file("outside.txt");
  ASSERT_TRUE(writeFile(outside, "keep").has_value());
  fs::path target = dir.file("t.json");
  // The link sits exactly where the temporary will be made. Written through, it would put "new"
  // into outside.txt, and the rename would then turn the target itself into a link; the last two
  // checks rule out both.
  fs::create_symlink(outside, atomicTempPath(target));
  ASSERT_TRUE(writeFileAtomic(target, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(Files, NewFileIsCreatedOnlyWhereNothingIs) {
  TempDir dir;
  fs::path file = dir.file("new.txt");
  ASSERT_TRUE(writeNewFile(file, "first").has_value());
  EXPECT_EQ(slurp(file), "first");
  // The second text differs from the first, so an overwrite that also reported an error would
  // still show in the next check.
  EXPECT_FALSE(writeNewFile(file, "second").has_value());
  EXPECT_EQ(slurp(file), "first");
}

TEST(Files, NewFileIsNeverWrittenThroughALink) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  TempDir dir;
  fs::path outside = dir.file("outside.txt");
  ASSERT_TRUE(writeFile(outside, "keep").has_value());
  fs::path toFile = dir.file("to-file");
  fs::path toNothing = dir.file("to-nothing");
  fs::create_symlink(outside, toFile);
  // A link to nothing is the harder case: an existence test that follows links finds the name
  // free, and an ordinary create would then make made-through-link.
  fs::create_symlink(dir.file("made-through-link"), toNothing);
  EXPECT_FALSE(writeNewFile(toFile, "planted").has_value());
  EXPECT_FALSE(writeNewFile(toNothing, "planted").has_value());
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(fs::exists(dir.file("made-through-link")));
  EXPECT_TRUE(fs::is_symlink(toNothing));
}

TEST(Files, AtomicWriteFailsCleanlyWhenTemporaryIsAFolder) {
  TempDir dir;
  fs::path target = dir.file("settings.json");
  ASSERT_TRUE(writeFile(target, "old").has_value());
  fs::path tmp = atomicTempPath(target);
  fs::create_directory(tmp);
  ASSERT_TRUE(writeFile(tmp / "inner", "x").has_value());

  auto st = writeFileAtomic(target, "new");
  ASSERT_FALSE(st.has_value());
  // The message has to name the temporary, not the target, because that is the path standing in
  // the way.
  EXPECT_NE(st.error().message().find(pathToUtf8(tmp)), std::string::npos) << st.error().message();
  EXPECT_EQ(slurp(target), "old");
  // The folder is not ours: it stays with what it holds.
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_EQ(slurp(tmp / "inner"), "x");
}

TEST(Files, AtomicWriteFailureRemovesTemporaryAndKeepsTarget) {
  TempDir dir;
  // A folder as target: the rename fails after the temporary was written.
  fs::path target = dir.file("target");
  // followLinks returns a folder unchanged, as it is no link, so the temporary is written beside
  // it and only the last step can fail.
  fs::create_directory(target);
  ASSERT_TRUE(writeFile(target / "keep", "k").has_value());
  auto st = writeFileAtomic(target, "data");
  ASSERT_FALSE(st.has_value());
  // rfind from position 0 matches only at the start. The prefix shows that the failure came from
  // the rename and not from an earlier step.
  EXPECT_EQ(st.error().message().rfind("rename ", 0), 0u) << st.error().message();
  EXPECT_FALSE(fs::exists(atomicTempPath(target)));
  EXPECT_EQ(slurp(target / "keep"), "k");

  // followLinks accepts a path that does not exist, so this gets past the link step and fails at
  // the temporary, whose folder is missing. The code must survive that route.
  auto missingParent = writeFileAtomic(dir.file("no/such/file"), "data");
  ASSERT_FALSE(missingParent.has_value());
  EXPECT_TRUE(missingParent.error().is(kNotExistCode));
}

TEST(Files, ReplaceFileMovesOverTarget) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("a"), "A").has_value());
  ASSERT_TRUE(writeFile(dir.file("b"), "B").has_value());
  ASSERT_TRUE(replaceFile(dir.file("a"), dir.file("b")).has_value());
  EXPECT_EQ(slurp(dir.file("b")), "A");
  EXPECT_FALSE(fs::exists(dir.file("a")));
  // The first call used up the source, so the same call now has nothing to move.
  auto missing = replaceFile(dir.file("a"), dir.file("b"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kNotExistCode));
}

TEST(Files, RemoveAllLeavesLinkTargetsAlone) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  TempDir dir;
  fs::path outside = dir.file("outside");
  fs::create_directories(outside / "sub");
  ASSERT_TRUE(writeFile(outside / "sub" / "precious", "p").has_value());
  ASSERT_TRUE(writeFile(dir.file("outside-file"), "f").has_value());

  // The tree mixes nested files with a link to a folder, a link to a file and a dangling link, so
  // each kind must be removed without reaching the data beside the tree.
  fs::path tree = dir.file("tree");
  fs::create_directories(tree / "a" / "b");
  ASSERT_TRUE(writeFile(tree / "a" / "b" / "file", "x").has_value());
  ASSERT_TRUE(writeFile(tree / "top", "y").has_value());
  fs::create_directory_symlink(outside, tree / "a" / "dirlink");
  fs::create_symlink(dir.file("outside-file"), tree / "filelink");
  fs::create_symlink(dir.file("nowhere"), tree / "dangling");

  ASSERT_TRUE(removeAll(tree).has_value());
  // symlink_status looks at the name itself, so even a link left there that leads nowhere would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(slurp(outside / "sub" / "precious"), "p");
  EXPECT_EQ(slurp(dir.file("outside-file")), "f");
}

TEST(Files, RemoveAllOfALinkRemovesOnlyTheLink) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  TempDir dir;
  fs::path outside = dir.file("outside");
  fs::create_directory(outside);
  ASSERT_TRUE(writeFile(outside / "precious", "p").has_value());
  // With a trailing slash POSIX resolves the link to the folder behind it, so these spellings
  // could reach the contents. Each round makes the link anew, which works only because the round
  // before removed it.
  for (std::string spelled : {"link", "link/", "link//"}) {
    SCOPED_TRACE(spelled);
    fs::create_directory_symlink(outside, dir.file("link"));
    ASSERT_TRUE(removeAll(dir.path() / spelled).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("link"))));
    EXPECT_EQ(slurp(outside / "precious"), "p");
  }
}

TEST(Files, RemoveAllOfMissingOrPlainPaths) {
  TempDir dir;
  EXPECT_TRUE(removeAll(dir.file("missing")).has_value());
  // Here the parent is missing too, and that also counts as nothing to delete.
  EXPECT_TRUE(removeAll(dir.file("missing/deeper")).has_value());
  ASSERT_TRUE(writeFile(dir.file("plain"), "x").has_value());
  EXPECT_TRUE(removeAll(dir.file("plain")).has_value());
  EXPECT_FALSE(fs::exists(dir.file("plain")));
  // A path that ends in "." is refused with an error, unlike a missing one.
  EXPECT_FALSE(removeAll(dir.path() / ".").has_value());
}

TEST(Files, ReadDataFileTakesOnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("data.json"), "12345").has_value());
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(readDataFile(dir.file("data.json"), 5).value(), "12345");

  auto big = readDataFile(dir.file("data.json"), 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(kTooLargeCode)) << big.error().message();

  fs::create_directory(dir.file("folder"));
  // The limit of 1048576 bytes is generous on purpose, so that size cannot be the reason for the
  // refusal.
  auto folder = readDataFile(dir.file("folder"), 1 << 20);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(kNotRegularCode)) << folder.error().message();
  EXPECT_NE(folder.error().message().find(pathToUtf8(dir.file("folder"))), std::string::npos)
      << folder.error().message();

  auto missing = readDataFile(dir.file("absent.json"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotExistCode));
}

TEST(Files, ReadDataFileFollowsLinksButRefusesSpecialFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs and /dev/zero are POSIX files";
#else
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("data.json"), "12345").has_value());
  fs::create_symlink(dir.file("data.json"), dir.file("link.json"));
  // The limit applies to the five bytes of the file behind the link.
  EXPECT_EQ(readDataFile(dir.file("link.json"), 5).value(), "12345");

  // A FIFO without a writer would block an ordinary open forever.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // /dev/zero never ends, so reading before checking the type would run into the size limit.
  // Expecting kNotRegularCode shows that the type decides, here even through a link.
  fs::create_symlink("/dev/zero", dir.file("zero"));
  for (const char* name : {"fifo", "zero"}) {
    auto r = readDataFile(dir.file(name), 1 << 20);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(kNotRegularCode)) << name << ": " << r.error().message();
    // The message names the path the caller gave, which for the second case is the link and not
    // the device.
    EXPECT_NE(r.error().message().find(pathToUtf8(dir.file(name))), std::string::npos) << r.error().message();
  }

  // A missing file is missing; a link to a missing file is not.
  fs::create_symlink(dir.file("absent.json"), dir.file("dangling.json"));
  auto dangling = readDataFile(dir.file("dangling.json"), 10);
  ASSERT_FALSE(dangling);
  EXPECT_FALSE(dangling.error().is(kNotExistCode));
  EXPECT_EQ(dangling.error().message(),
            "open " + pathToUtf8(dir.file("dangling.json")) + ": symbolic link to a missing file");
#endif
}

TEST(Files, AtomicWriteThroughALinkReplacesTheTargetAndKeepsTheLink) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  TempDir dir;
  // The link and the file live in separate folders, so the entry counts below show where a stray
  // temporary was left.
  fs::create_directory(dir.file("real"));
  fs::create_directory(dir.file("links"));
  ASSERT_TRUE(writeFile(dir.file("real/data.json"), "old").has_value());
  // A chain of links, the first one relative.
  fs::create_symlink("../real/data.json", dir.file("links/second"));
  fs::create_symlink("second", dir.file("links/first"));
  // followLinks goes from links/first to links/second and on to links/../real/data.json, resolving
  // each relative link against the folder that holds it.
  ASSERT_TRUE(writeFileAtomic(dir.file("links/first"), "new", 0600).has_value());
  EXPECT_TRUE(fs::is_symlink(dir.file("links/first")));
  EXPECT_TRUE(fs::is_symlink(dir.file("links/second")));
  EXPECT_EQ(slurp(dir.file("real/data.json")), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("real")), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("links")), fs::directory_iterator()), 2);

  // A dangling link gets its target made; a loop is an error.
  fs::create_symlink("made.json", dir.file("real/dangling"));
  // The missing made.json is where followLinks stops and returns, so the write creates it there
  // and the link then leads to a real file.
  ASSERT_TRUE(writeFileAtomic(dir.file("real/dangling"), "made").has_value());
  EXPECT_EQ(slurp(dir.file("real/made.json")), "made");
  fs::create_symlink("loop-b", dir.file("loop-a"));
  fs::create_symlink("loop-a", dir.file("loop-b"));
  // The two links lead to each other, so followLinks looks at 41 paths, counting from 0 to 40, and
  // then gives up before a temporary is made.
  EXPECT_FALSE(writeFileAtomic(dir.file("loop-a"), "x").has_value());
  EXPECT_TRUE(fs::is_symlink(dir.file("loop-a")));
}

TEST(Files, AtomicTemporaryNamesDifferPerThread) {
  TempDir dir;
  const fs::path target = dir.file("t.json");
  fs::path other;
  // join() comes before the comparison, so the other thread has finished writing the variable when
  // it is read.
  std::thread([&] { other = atomicTempPath(target); }).join();
  EXPECT_NE(atomicTempPath(target), other);
  // Within one thread the name must stay the same, or a writer could not find and remove its own
  // leftover.
  EXPECT_EQ(atomicTempPath(target), atomicTempPath(target));
  EXPECT_EQ(pathToUtf8(atomicTempPath(target).filename()).rfind("t.json.tmp.", 0), 0u);
}

TEST(Files, FolderLockIsExclusiveAndEndsWithItsOwner) {
  TempDir dir;
  auto first = lockFolder(dir.path(), "x.lock");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->held());
  // Also within one process a second owner is refused, at once.
  auto second = lockFolder(dir.path(), "x.lock");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kLockedCode));
  EXPECT_NE(second.error().message().find(pathToUtf8(dir.file("x.lock"))), std::string::npos);
  // Another lock file is another lock.
  EXPECT_TRUE(lockFolder(dir.path(), "y.lock"));

  // The move takes the handle out of the result and leaves kNone there, so one owner remains and
  // the lock is never dropped in between.
  FolderLock moved = std::move(*first);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(lockFolder(dir.path(), "x.lock"));
  // Assigning an empty lock releases the held one first, which frees the folder before the
  // variable goes out of scope.
  moved = FolderLock();
  EXPECT_TRUE(lockFolder(dir.path(), "x.lock"));
}

TEST(Files, FolderLockDoesNotFollowALinkInItsPlace) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  TempDir dir;
  // A plain open-and-create would go through this dangling link and make the file elsewhere. The
  // call must fail and leave that name unused.
  fs::create_symlink(dir.file("elsewhere"), dir.file("z.lock"));
  EXPECT_FALSE(lockFolder(dir.path(), "z.lock"));
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
}

}  // namespace
}  // namespace corvane::common
