#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dosfile.h"
#include "platform/faults.h"
#include "tests/support/workdir.h"

namespace platform::dos {
namespace {

namespace fs = std::filesystem;

// Drive T: on a fresh directory, with room beside it for what a test
// places outside the drive.
class DosFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root);
        map_drive('t', root.string());
    }
    void TearDown() override {
        clear_drives();
        clear_faults();
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    void make_file(const fs::path& rel, const std::string& content) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << content;
    }

    std::string slurp(const std::string& name) {
        Handle h = no_handle;
        if (open(name, OpenMode::read, h) != ok) return "<missing>";
        std::string out(4096, '\0');
        size_t got = 0;
        EXPECT_EQ(read(h, out.data(), out.size(), got), ok);
        EXPECT_EQ(close(h), ok);
        out.resize(got);
        return out;
    }

    void write_new(const std::string& name, const std::string& content) {
        Handle h = no_handle;
        ASSERT_EQ(create(name, h), ok) << name;
        size_t written = 0;
        ASSERT_EQ(write(h, content.data(), content.size(), written), ok);
        ASSERT_EQ(written, content.size());
        ASSERT_EQ(close(h), ok);
    }

    static std::string testing_read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testhost::Workdir work{testhost::Workdir::Cwd::keep};
    const fs::path root = work / "drive";
};

TEST_F(DosFiles, ReadWriteSeekTruncateAndSize) {
    Handle h = no_handle;
    ASSERT_EQ(create("T:\\DATA.BIN", h), ok);
    size_t n = 0;
    ASSERT_EQ(write(h, "0123456789", 10, n), ok);
    uint64_t pos = 0, length = 0;
    ASSERT_EQ(seek(h, 4, Whence::set, pos), ok);
    EXPECT_EQ(pos, 4u);
    ASSERT_EQ(truncate(h), ok);
    ASSERT_EQ(size(h, length), ok);
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(seek(h, -2, Whence::end, pos), ok);
    EXPECT_EQ(pos, 2u);
    char buf[8] = {};
    ASSERT_EQ(read(h, buf, sizeof buf, n), ok);
    EXPECT_EQ(std::string(buf, n), "23");
    EXPECT_EQ(seek(h, -1, Whence::set, pos), seek_error);
    EXPECT_EQ(commit(h), ok);
    ASSERT_EQ(close(h), ok);
    EXPECT_EQ(close(h), invalid_handle);
    EXPECT_EQ(commit(h), invalid_handle);
    EXPECT_EQ(read(h, buf, 1, n), invalid_handle);
    EXPECT_TRUE(fs::exists(root / "DATA.BIN"));
}

// A block read or written again (a block sent again) is no new byte of
// the file; a read that reaches past what was read before counts the
// part beyond; each handle keeps its own reach.
TEST_F(DosFiles, NewBytesCountEachPlaceOfAFileOnce) {
    make_file("a.bin", std::string(5000, 'a'));
    Handle h = no_handle;
    ASSERT_EQ(open("T:\\A.BIN", OpenMode::read_write, h), ok);
    char buf[4000];
    size_t n = 0;
    uint64_t pos = 0;
    const uint64_t read0 = new_bytes_read(), all0 = bytes_read(), written0 = new_bytes_written();
    ASSERT_EQ(read(h, buf, 1680, n), ok);
    for (int again = 0; again < 3; ++again) {
        ASSERT_EQ(seek(h, 0, Whence::set, pos), ok);
        ASSERT_EQ(read(h, buf, 1680, n), ok);
    }
    EXPECT_EQ(new_bytes_read() - read0, 1680u);
    EXPECT_EQ(bytes_read() - all0, 4 * 1680u);
    ASSERT_EQ(seek(h, 1000, Whence::set, pos), ok);
    ASSERT_EQ(read(h, buf, 4000, n), ok);  // 1000 to 5000: 3320 beyond
    EXPECT_EQ(new_bytes_read() - read0, 5000u);
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(seek(h, 100, Whence::set, pos), ok);
        ASSERT_EQ(write(h, buf, 200, n), ok);
    }
    EXPECT_EQ(new_bytes_written() - written0, 200u);
    ASSERT_EQ(close(h), ok);
    ASSERT_EQ(open("T:\\A.BIN", OpenMode::read, h), ok);
    ASSERT_EQ(read(h, buf, 1680, n), ok);
    EXPECT_EQ(new_bytes_read() - read0, 5000u + 1680u);
    ASSERT_EQ(close(h), ok);
}

TEST_F(DosFiles, OpenModesAreEnforced) {
    make_file("f.txt", "abc");
    Handle h = no_handle;
    char c;
    size_t n;
    ASSERT_EQ(open("T:\\F.TXT", OpenMode::write, h), ok);
    EXPECT_EQ(read(h, &c, 1, n), access_denied);
    close(h);
    ASSERT_EQ(open("T:\\F.TXT", OpenMode::read, h), ok);
    EXPECT_EQ(write(h, "x", 1, n), access_denied);
    EXPECT_EQ(truncate(h), access_denied);
    close(h);
    EXPECT_EQ(open("T:\\", OpenMode::read, h), access_denied);
    EXPECT_EQ(h, no_handle);
}

TEST_F(DosFiles, NamesResolveCaseInsensitivelyOverBothSeparators) {
    make_file("in/x.txt", "lower");
    make_file("Sub/Inner/f.txt", "deep");
    EXPECT_EQ(slurp("T:\\IN\\X.TXT"), "lower");
    EXPECT_EQ(slurp("t:/in/X.txt"), "lower");
    EXPECT_EQ(slurp("T:\\SUB/INNER\\\\F.TXT"), "deep");

    write_new("T:\\IN\\NEW.TXT", "n");
    EXPECT_TRUE(fs::exists(root / "in" / "NEW.TXT"));
    EXPECT_FALSE(fs::exists(root / "IN"));
}

TEST_F(DosFiles, ExactNameFirstElseFirstInByteOrder) {
    make_file("abc", "lower");
    make_file("Abc", "mixed");
    EXPECT_EQ(slurp("T:\\abc"), "lower");
    EXPECT_EQ(slurp("T:\\ABC"), "mixed");  // "Abc" < "abc"
    make_file("ABC", "upper");
    EXPECT_EQ(slurp("T:\\ABC"), "upper");
    EXPECT_EQ(slurp("T:\\aBC"), "upper");
}

TEST_F(DosFiles, AbsoluteAndRelativeNames) {
    make_file("rel/r.txt", "r");
    std::string dos = root.string();
    std::replace(dos.begin(), dos.end(), '/', '\\');
    std::transform(dos.begin(), dos.end(), dos.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(slurp(dos + "\\REL\\R.TXT"), "r");
    ASSERT_EQ(::chdir(root.c_str()), 0);
    EXPECT_EQ(slurp("REL\\R.TXT"), "r");
    EXPECT_EQ(slurp(".\\rel\\..\\REL\\r.txt"), "r");
}

TEST_F(DosFiles, CodePage437NamesAreUtf8OnDisk) {
    write_new("T:\\RE\x87U.TXT", "c");
    EXPECT_TRUE(fs::exists(root / "REçU.TXT"));
    make_file("été.txt", "e");
    EXPECT_EQ(slurp("T:\\\x90T\x90.TXT"), "e");  // É finds é
    FindResult found;
    ASSERT_EQ(find_first("T:\\\x82T*", attr_all, found), ok);
    EXPECT_EQ(found.name, "\x82t\x82.txt");
}

TEST_F(DosFiles, MissingPiecesAndInvalidNames) {
    struct Case {
        std::string name;
        int error;
        bool create_refused;
    };
    const Case cases[] = {
        {"", file_not_found, true},
        {"T:\\NONE.TXT", file_not_found, false},
        {"T:\\NODIR\\F.TXT", path_not_found, true},
        {"T:\\PLAIN\\UNDER", path_not_found, true},
        {"Q:\\F.TXT", path_not_found, true},
        {"T:\\BAD\x01NAME", file_not_found, true},
        {"T:\\TAB\tDIR\\F", path_not_found, true},
        {std::string("T:\\NUL\0X", 8), file_not_found, true},
        {"T:\\*.TXT", file_not_found, true},
        {"T:\\D?R\\F", path_not_found, true},
    };
    make_file("plain", "p");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = 7;
        EXPECT_EQ(open(c.name, OpenMode::read, h), c.error);
        EXPECT_EQ(h, no_handle);
        uint16_t attr;
        EXPECT_EQ(get_attributes(c.name, attr), c.error);
        EXPECT_EQ(remove(c.name), c.error);
        if (c.create_refused) {
            EXPECT_EQ(create(c.name, h), c.error);
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator{}), 1);
}

TEST_F(DosFiles, AttributesRoundTripThroughModeAndXattr) {
    write_new("T:\\A.DAT", "a");
    uint16_t attr = 0;
    ASSERT_EQ(get_attributes("T:\\A.DAT", attr), ok);
    EXPECT_EQ(attr, attr_archive);

    const uint16_t cases[] = {0, attr_hidden | attr_system, attr_archive | attr_hidden, attr_readonly,
                              attr_readonly | attr_archive};
    for (uint16_t set : cases) {
        SCOPED_TRACE(set);
        ASSERT_EQ(set_attributes("T:\\A.DAT", set), ok);
        ASSERT_EQ(get_attributes("t:\\a.dat", attr), ok);
        EXPECT_EQ(attr, set);
        const bool writable = (fs::status(root / "A.DAT").permissions() & fs::perms::owner_write) != fs::perms::none;
        EXPECT_EQ(writable, !(set & attr_readonly));
    }
    char text[16] = {};
    ASSERT_EQ(set_attributes("T:\\A.DAT", attr_hidden | attr_system), ok);
    const ssize_t len = ::getxattr((root / "A.DAT").c_str(), "user.DOSATTRIB", text, sizeof text);
    EXPECT_EQ(std::string(text, static_cast<size_t>(std::max<ssize_t>(len, 0))), "0x6");

    fs::create_directory(root / "dir");
    ASSERT_EQ(get_attributes("T:\\DIR", attr), ok);
    EXPECT_EQ(attr, attr_directory);
    EXPECT_EQ(set_attributes("T:\\A.DAT", attr_volume), access_denied);
}

TEST_F(DosFiles, ReadOnlyFileRefusesWritingCreatingAndRemoving) {
    write_new("T:\\RO", "keep");
    ASSERT_EQ(set_attributes("T:\\RO", attr_readonly), ok);
    Handle h = no_handle;
    EXPECT_EQ(open("T:\\RO", OpenMode::write, h), access_denied);
    EXPECT_EQ(open("T:\\RO", OpenMode::read_write, h), access_denied);
    EXPECT_EQ(create("T:\\RO", h), access_denied);
    EXPECT_EQ(remove("T:\\RO"), access_denied);
    EXPECT_EQ(slurp("T:\\RO"), "keep");
    ASSERT_EQ(set_attributes("T:\\RO", 0), ok);
    EXPECT_EQ(remove("T:\\ro"), ok);
    EXPECT_FALSE(fs::exists(root / "RO"));
    EXPECT_EQ(remove("T:\\RO"), file_not_found);
}

TEST_F(DosFiles, WritingSetsTheArchiveBitAgain) {
    write_new("T:\\DONE", "x");
    ASSERT_EQ(set_attributes("T:\\DONE", 0), ok);
    Handle h = no_handle;
    ASSERT_EQ(open("T:\\DONE", OpenMode::read, h), ok);
    close(h);
    uint16_t attr = 0xFF;
    ASSERT_EQ(get_attributes("T:\\DONE", attr), ok);
    EXPECT_EQ(attr, 0);
    ASSERT_EQ(open("T:\\DONE", OpenMode::read_write, h), ok);
    size_t n;
    ASSERT_EQ(write(h, "y", 1, n), ok);
    close(h);
    ASSERT_EQ(get_attributes("T:\\DONE", attr), ok);
    EXPECT_EQ(attr, attr_archive);
}

// Without extended attributes each file's bits live in a record beside
// it, on disk, so a later process finds them; the records' directory is no
// DOS name, and a record outlives no replacement of its file.
TEST_F(DosFiles, AttributesKeptInRecordsWhereXattrsAreRefused) {
    console::clear_recording();
    refuse_extended_attributes(true);
    write_new("T:\\PART", "p");
    write_new("T:\\OTHER", "o");
    uint16_t attr = 0;
    ASSERT_EQ(get_attributes("T:\\part", attr), ok);
    EXPECT_EQ(attr, attr_archive);
    EXPECT_EQ(::getxattr((root / "PART").c_str(), "user.DOSATTRIB", nullptr, 0), -1);
    struct stat st {};
    ASSERT_EQ(::stat((root / "PART").c_str(), &st), 0);
    EXPECT_EQ(testing_read(root / ".razu-attributes" / "PART"), "0x20 " + std::to_string(st.st_ino) + "\n");

    ASSERT_EQ(set_attributes("T:\\PART", attr_hidden | attr_system), ok);
    ASSERT_EQ(get_attributes("T:\\PART", attr), ok);
    EXPECT_EQ(attr, attr_hidden | attr_system);
    ASSERT_EQ(set_attributes("T:\\PART", 0), ok);
    ASSERT_EQ(get_attributes("T:\\PART", attr), ok);
    EXPECT_EQ(attr, 0);
    EXPECT_FALSE(fs::exists(root / ".razu-attributes" / "PART"));
    ASSERT_EQ(get_attributes("T:\\OTHER", attr), ok);
    EXPECT_EQ(attr, attr_archive);
    EXPECT_EQ(console::recorded_lines().size(), 1u);  // said once

    // Another file put in OTHER's place by another program reads as complete.
    make_file("swap", "s");
    fs::rename(root / "swap", root / "OTHER");
    ASSERT_EQ(get_attributes("T:\\OTHER", attr), ok);
    EXPECT_EQ(attr, 0);
    ASSERT_EQ(remove("T:\\OTHER"), ok);
    EXPECT_FALSE(fs::exists(root / ".razu-attributes" / "OTHER"));

    FindResult found;
    ASSERT_EQ(find_first("T:\\*", attr_all, found), ok);
    EXPECT_EQ(found.name, ".");
    EXPECT_EQ(find_first("T:\\.RAZU-ATTRIBUTES", attr_all, found), no_more_files);
    EXPECT_EQ(find_first("T:\\.RAZU-A*", attr_all, found), no_more_files);
    Handle h = no_handle;
    EXPECT_EQ(open("T:\\.razu-attributes", OpenMode::read, h), access_denied);
    EXPECT_EQ(create("T:\\.RAZU-ATTRIBUTES", h), access_denied);
    EXPECT_EQ(open("T:\\.RAZU-ATTRIBUTES\\PART", OpenMode::read, h), path_not_found);
    EXPECT_EQ(h, no_handle);
}

// Only regular files are written: a link (dangling or not), a FIFO, a
// device or a directory under the name is refused at once, and nothing
// outside the directory changes. Reading follows a link to a regular file.
TEST_F(DosFiles, NothingIsWrittenThroughLinksFifosOrDevices) {
    const fs::path outside = root.parent_path() / (root.filename().string() + "-outside");
    std::ofstream(outside, std::ios::binary) << "outside";
    fs::create_symlink(outside, root / "TOFILE");
    fs::create_symlink(root.parent_path() / (root.filename().string() + "-nowhere"), root / "DANGLING");
    fs::create_symlink("/dev/null", root / "TODEV");
    ASSERT_EQ(::mkfifo((root / "FIFO").c_str(), 0666), 0);
    fs::create_directory(root / "DIR");
    const bool device = ::mknod((root / "DEV").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;  // needs root

    std::vector<std::string> names = {"TOFILE", "DANGLING", "TODEV", "FIFO", "DIR"};
    if (device) names.push_back("DEV");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string dos_name = "T:\\" + name;
        Handle h = no_handle;
        EXPECT_EQ(create(dos_name, h), access_denied);
        EXPECT_EQ(create(dos_name, h, Share::exclusive), access_denied);
        EXPECT_EQ(open(dos_name, OpenMode::write, h), access_denied);
        EXPECT_EQ(open(dos_name, OpenMode::read_write, h), access_denied);
        if (name != "TOFILE") {
            EXPECT_EQ(open(dos_name, OpenMode::read, h), access_denied);
        }
        EXPECT_EQ(h, no_handle);
        EXPECT_EQ(set_attributes(dos_name, attr_archive),
                  name == "DIR" ? ok : name == "DANGLING" ? file_not_found : access_denied);
    }
    EXPECT_EQ(slurp("T:\\TOFILE"), "outside");
    EXPECT_EQ(testing_read(outside), "outside");
    EXPECT_FALSE(fs::exists(root.parent_path() / (root.filename().string() + "-nowhere")));
    EXPECT_TRUE(fs::is_symlink(root / "DANGLING"));
    EXPECT_EQ(::getxattr(outside.c_str(), "user.DOSATTRIB", nullptr, 0), -1);
}

// An exclusive handle holds its file against every other exclusive open,
// from this process (another open file description) or another one, until
// it is closed; plain opens still read it, and a create leaves it whole.
TEST_F(DosFiles, ExclusiveHandleHoldsTheFileUntilClosed) {
    Handle held = no_handle, other = no_handle;
    ASSERT_EQ(create("T:\\SAME.BIN", held, Share::exclusive), ok);
    size_t n = 0;
    ASSERT_EQ(write(held, "first", 5, n), ok);
    EXPECT_EQ(open("T:\\SAME.BIN", OpenMode::read_write, other, Share::exclusive), sharing_violation);
    EXPECT_EQ(create("T:\\same.bin", other, Share::exclusive), sharing_violation);
    EXPECT_EQ(other, no_handle);
    EXPECT_EQ(slurp("T:\\SAME.BIN"), "first");
    EXPECT_EQ(open("T:\\SAME.BIN", OpenMode::read, other, Share::exclusive), invalid_access);

    // The lock is the file's, not this process's table of handles.
    const int raw = ::open((root / "SAME.BIN").c_str(), O_RDWR);
    ASSERT_GE(raw, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(raw, F_OFD_SETLK, &whole), -1);
    EXPECT_EQ(errno, EAGAIN);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Handle h = no_handle;
        _exit(open("T:\\SAME.BIN", OpenMode::read_write, h, Share::exclusive) == sharing_violation ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(close(held), ok);
    ASSERT_EQ(::fcntl(raw, F_OFD_SETLK, &whole), 0);  // now the outsider holds it
    EXPECT_EQ(open("T:\\SAME.BIN", OpenMode::read_write, other, Share::exclusive), sharing_violation);
    ::close(raw);
    ASSERT_EQ(open("T:\\SAME.BIN", OpenMode::read_write, other, Share::exclusive), ok);
    ASSERT_EQ(close(other), ok);
}

TEST_F(DosFiles, PackedDatesRoundTrip) {
    struct Case {
        int y, mo, d, h, mi, s;
        uint32_t packed;
    };
    const Case cases[] = {
        {1980, 1, 1, 0, 0, 0, 0x00210000},
        {2023, 7, 14, 13, 37, 42, 0x56EE6CB5},
        {2107, 12, 31, 23, 59, 58, 0xFF9FBF7D},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pack_datetime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.packed);
        const DateTime back = unpack_datetime(c.packed);
        EXPECT_EQ(back.year, c.y);
        EXPECT_EQ(back.month, c.mo);
        EXPECT_EQ(back.day, c.d);
        EXPECT_EQ(back.hour, c.h);
        EXPECT_EQ(back.minute, c.mi);
        EXPECT_EQ(back.second, c.s);
    }
    EXPECT_EQ(pack_datetime(1970, 5, 5, 5, 5, 5), 0x00210000u);
    EXPECT_EQ(pack_datetime(2200, 1, 1, 0, 0, 0), 0xFF9FBF7Du);
}

TEST_F(DosFiles, FileDateSurvivesLaterWritesAndReachesMtime) {
    const uint32_t stamp = pack_datetime(2021, 3, 4, 5, 6, 8);
    Handle h = no_handle;
    ASSERT_EQ(create("T:\\DATED", h), ok);
    size_t n;
    ASSERT_EQ(set_file_datetime(h, stamp), ok);
    ASSERT_EQ(write(h, "later", 5, n), ok);
    uint32_t got = 0;
    ASSERT_EQ(get_file_datetime(h, got), ok);
    EXPECT_EQ(got, stamp);
    ASSERT_EQ(close(h), ok);

    ASSERT_EQ(open("T:\\DATED", OpenMode::read, h), ok);
    ASSERT_EQ(get_file_datetime(h, got), ok);
    EXPECT_EQ(got, stamp);
    close(h);
    std::tm local{};
    local.tm_year = 121;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 8;
    local.tm_isdst = -1;
    struct stat st {};
    ASSERT_EQ(::stat((root / "DATED").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, std::mktime(&local));
}

TEST_F(DosFiles, FindFirstMatchesWildcardsAndMasksAttributes) {
    make_file("b.txt", "bb");
    make_file("a.txt", "a");
    make_file("readme", "r");
    make_file("hid.txt", "h");
    fs::create_directory(root / "empty");
    ASSERT_EQ(set_attributes("T:\\HID.TXT", attr_hidden), ok);
    ASSERT_EQ(set_attributes("T:\\A.TXT", 0), ok);

    struct Case {
        std::string pattern;
        uint16_t mask;
        int error;
        std::string name;
    };
    const Case cases[] = {
        {"T:\\*.TXT", 0, ok, "a.txt"},
        {"T:\\?.TXT", 0, ok, "a.txt"},
        {"T:\\B.*", 0, ok, "b.txt"},
        {"T:\\READ??", 0, ok, "readme"},
        {"T:\\H*", 0, no_more_files, ""},
        {"T:\\H*", attr_hidden, ok, "hid.txt"},
        {"T:\\EMPTY", 0, no_more_files, ""},
        {"T:\\EMPTY", attr_directory, ok, "empty"},
        {"T:\\EMPTY\\*", attr_directory, ok, "."},
        {"T:\\EMPTY\\*.*", 0, no_more_files, ""},
        {"T:\\README", 0, ok, "readme"},
        {"T:\\*.DOC", attr_all, no_more_files, ""},
        {"T:\\NODIR\\*", attr_all, path_not_found, ""},
        {"T:\\B\x02*", attr_all, file_not_found, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        FindResult found;
        EXPECT_EQ(find_first(c.pattern, c.mask, found), c.error);
        if (c.error == ok) {
            EXPECT_EQ(found.name, c.name);
        }
    }

    FindResult b;
    ASSERT_EQ(find_first("T:\\B.TXT", 0, b), ok);
    EXPECT_EQ(b.size, 2u);
    EXPECT_EQ(b.attr, 0);
    FindResult dir;
    ASSERT_EQ(find_first("T:\\EMPTY", attr_directory, dir), ok);
    EXPECT_EQ(dir.attr, attr_directory);
}

uint64_t statvfs_free(const fs::path& dir) {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(dir.c_str(), &vfs), 0) << dir;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The figure is that of the directory asked about, through the drive
// mapping, wherever the process runs.
TEST_F(DosFiles, FreeSpaceIsThatOfTheDirectoryAsked) {
    ASSERT_EQ(::chdir(root.c_str()), 0);
    const testhost::Workdir other_fs(testhost::Workdir::Cwd::keep, "/dev/shm");  // not the current directory's
    const fs::path other = other_fs.path();
    map_drive('S', other.string());
    fs::create_directory(root / "in");
    make_file("plain", "p");
    struct Case {
        std::string directory;
        fs::path linux_dir;
    };
    const Case cases[] = {{"", root}, {"T:\\", root}, {"T:\\IN", root / "in"}, {"S:\\", other}, {"s:", other}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        uint64_t got = 0;
        ASSERT_EQ(free_space(c.directory, got), ok);
        EXPECT_GT(got, 0u);
        EXPECT_NEAR(static_cast<double>(got), static_cast<double>(statvfs_free(c.linux_dir)), 64.0 * 1024 * 1024);
    }
    uint64_t got = 1;
    EXPECT_EQ(free_space("T:\\NODIR", got), path_not_found);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(free_space("T:\\PLAIN", got), path_not_found);
    EXPECT_EQ(free_space("Q:\\", got), path_not_found);
    report_free_space(1234);
    ASSERT_EQ(free_space("S:\\", got), ok);
    EXPECT_EQ(got, 1234u);
    clear_faults();
    ASSERT_EQ(free_space("S:\\", got), ok);
    EXPECT_NE(got, 1234u);
}

TEST_F(DosFiles, WriteFaultSwitchFailsFromTheNthWrite) {
    Handle h = no_handle;
    ASSERT_EQ(create("T:\\FULL", h), ok);
    fail_writes_after(2);
    size_t n = 99;
    EXPECT_EQ(write(h, "one", 3, n), ok);
    EXPECT_EQ(write(h, "two", 3, n), disk_full);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(write(h, "six", 3, n), disk_full);
    clear_faults();
    EXPECT_EQ(write(h, "end", 3, n), ok);
    close(h);
    EXPECT_EQ(slurp("T:\\FULL"), "oneend");
}

TEST_F(DosFiles, HandlesRunOutCleanly) {
    write_new("T:\\MANY", "m");
    std::vector<Handle> handles;
    int result = ok;
    while (handles.size() < 1000) {
        Handle h = no_handle;
        result = open("T:\\MANY", OpenMode::read, h);
        if (result != ok) break;
        handles.push_back(h);
    }
    EXPECT_EQ(result, too_many_open_files);
    EXPECT_GT(handles.size(), 15u);
    for (Handle h : handles) EXPECT_EQ(close(h), ok);
    Handle again = no_handle;
    EXPECT_EQ(open("T:\\MANY", OpenMode::read, again), ok);
    close(again);
}

}  // namespace
}  // namespace platform::dos
