/*
 * Checks the life of a named shared memory block: one object creates and fills it, another maps it
 * by name, and closing the creator takes the name away. Raw POSIX calls look at the block from
 * outside and build one with the wrong permissions. Each failure is told apart by its error code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/NamedSharedMemory.h"

namespace parla::platform::test {

namespace {

using platform::NamedSharedMemory;

// The process id keeps parallel runs apart and the tag keeps the blocks of one run apart.
std::string testName(const char* tag) {
    return "/parla_shm_test." + std::to_string(::getpid()) + "." + tag;
}

TEST(NamedSharedMemory, LaunchBlockNameCarriesTheUser) {
    EXPECT_EQ(NamedSharedMemory::launchBlockName(),
              "/quellon_ParlaMappingObject." + std::to_string(::getuid()));
}

TEST(NamedSharedMemory, CreatorAndReaderShareBytesAndCreatorRemovesTheName) {
    const std::string name = testName("share");
    NamedSharedMemory owner;
    ASSERT_TRUE(owner.create(name, 65536));
    // Nine characters and the terminating zero make 10 bytes, so the reader can compare a C
    // string.
    std::memcpy(owner.data(), "{\"GID\":1}", 10);

    struct stat st {};
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 65536);

    NamedSharedMemory reader;
    ASSERT_TRUE(reader.open(name, 65536, false));
    EXPECT_STREQ(static_cast<const char*>(reader.data()), "{\"GID\":1}");
    reader.close();
    // The reader leaves the block in place; the creator removes it.
    ASSERT_TRUE(reader.open(name, 65536, false));
    reader.close();
    owner.close();
    EXPECT_FALSE(reader.open(name, 65536, false));
    EXPECT_EQ(reader.error(), NamedSharedMemory::Error::kNotFound);
}

TEST(NamedSharedMemory, OpenFailures) {
    NamedSharedMemory m;
    EXPECT_FALSE(m.open(testName("absent"), 65536, false));
    EXPECT_EQ(m.error(), NamedSharedMemory::Error::kNotFound);

    // Too small to map 65536 bytes.
    const std::string small = testName("small");
    NamedSharedMemory owner;
    ASSERT_TRUE(owner.create(small, 4096));
    EXPECT_FALSE(m.open(small, 65536, false));
    EXPECT_EQ(m.error(), NamedSharedMemory::Error::kMapFailed);
    owner.close();

    // A block that others may read is not trusted with the token.
    const std::string open = testName("open");
    const int fd = shm_open(open.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The umask can strip bits from the mode given to shm_open but does not affect fchmod, so 0644
    // is certain here.
    ASSERT_EQ(fchmod(fd, 0644), 0);
    ASSERT_EQ(ftruncate(fd, 65536), 0);
    ::close(fd);
    EXPECT_FALSE(m.open(open, 65536, false));
    EXPECT_EQ(m.error(), NamedSharedMemory::Error::kOpenFailed);
    // The name is already taken, so create fails even though the size matches.
    EXPECT_FALSE(owner.create(open, 65536));
    // No object owns this block; without the unlink it would outlive the process.
    shm_unlink(open.c_str());
}

}  // namespace

}  // namespace parla::platform::test
