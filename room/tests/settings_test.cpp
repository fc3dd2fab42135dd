/*
 * Writes small ini files and reads them with readRoomSettings, twice into the same RoomSettings,
 * since a missing key does two different things: some fields keep the value they had, others drop
 * to 0.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "room/app/RoomSettings.h"
#include "testsupport/TempDir.h"

namespace parla::room::test {

namespace {

namespace fs = std::filesystem;

TEST(RoomSettings, ReadsSectionRoomWithItsDefaults) {
    const testsupport::TempDir tmp("room_settings");
    const fs::path dir = tmp.path();
    const std::string path = (dir / "parla.ini").string();
    // "#VDEVICE=2" still sets vdevice to 2: the leading # does not disable the line.
    std::ofstream(path) << "LOG=1\n"  // before any section: not ROOM's
                        << "[ROOM]\n"
                        << "#VDEVICE=2\n"
                        << "codec=2\n"  // keys are case-sensitive
                        << "IP=10.1.2.3\n"
                        << "PORT=8000\n"
                        << "MM=x\n"
                        << "CODEPAGE=GB18030\n"
                        << "VOLUMECONTROL=alsamixer -V capture\n";
    room::RoomSettings s;
    EXPECT_EQ(s.volumeControl, "pavucontrol --tab=4");
    // Preset so that the 0 expected later proves that the reader wrote it, as the file has no key
    // spelt CODEC.
    s.codec = 9;
    room::readRoomSettings(path, s);
    EXPECT_EQ(s.log, 3);
    EXPECT_EQ(s.vdevice, 2);
    EXPECT_EQ(s.codec, 0);
    EXPECT_EQ(s.ip, "10.1.2.3");
    EXPECT_EQ(s.port, 8000);
    EXPECT_EQ(s.mm, 0);
    EXPECT_EQ(s.codePage, "GB18030");
    EXPECT_EQ(s.volumeControl, "alsamixer -V capture");

    // Read again with the keys gone: LOG, IP, PORT, MM keep their values,
    // VDEVICE and CODEC become 0.
    std::ofstream(path) << "[ROOM]\nLOG=\nIP=\n";
    // These differ from what the first read left, so keeping a value can be told from resetting
    // it. LOG= and IP= without a value count as absent.
    s.log = 2;
    s.mm = 1;
    s.codec = 1;
    room::readRoomSettings(path, s);
    EXPECT_EQ(s.log, 2);
    EXPECT_EQ(s.ip, "10.1.2.3");
    EXPECT_EQ(s.port, 8000);
    EXPECT_EQ(s.mm, 1);
    EXPECT_EQ(s.vdevice, 0);
    EXPECT_EQ(s.codec, 0);

    // No file: the same as no keys.
    room::RoomSettings fresh;
    fresh.vdevice = 4;
    room::readRoomSettings((dir / "missing.ini").string(), fresh);
    EXPECT_EQ(fresh.log, 3);
    EXPECT_EQ(fresh.vdevice, 0);
    EXPECT_EQ(fresh.ip, "");
}

}  // namespace

}  // namespace parla::room::test
