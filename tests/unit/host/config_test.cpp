#include <gtest/gtest.h>

#include <tuple>

#include "host/config.h"
#include "host/errors.h"

using host::parse_jobs;
using host::parse_line_config;

TEST(LineConfig, ReadsChannelsAsThePluginDoes) {
    const auto cfg = parse_line_config(
        "NOMBRE=3\r\n"
        "VOIE=1 MODEM 2\r\n"
        "PARITE=PAIRE\r\nDATA=8 VERSION=3\r\nSTOP=1\r\n"
        "LIGNE=tcp-listen:5000\r\n"
        "VOIE=FOND X 5\r\n"
        "VOIE=3\r\n"   // one field only: it is the port
        "LIGNE=   serial:/dev/ttyS0,9600,7E1   \r\n",
        "z.cfg");
    ASSERT_EQ(cfg.channels.size(), 3u);
    EXPECT_EQ(cfg.channels[0].port, 1);
    EXPECT_EQ(cfg.channels[0].data_bits, 8);
    EXPECT_EQ(cfg.channels[0].line, "tcp-listen:5000");
    EXPECT_EQ(cfg.channels[0].max_version, 3);
    EXPECT_EQ(cfg.channels[2].max_version, 0);
    EXPECT_TRUE(cfg.channels[1].background);
    EXPECT_EQ(cfg.channels[1].data_bits, 0);
    EXPECT_EQ(cfg.channels[1].port, 4);
    EXPECT_EQ(cfg.channels[2].port, 2);
    EXPECT_EQ(cfg.channels[2].data_bits, 7);
    EXPECT_EQ(cfg.channels[2].line, "serial:/dev/ttyS0,9600,7E1");
    EXPECT_EQ(cfg.find(3), &cfg.channels[2]);
    EXPECT_EQ(cfg.find(4), nullptr);
}

TEST(LineConfig, RefusesWhatTheHostCannotUse) {
    struct Case {
        const char* text;
        const char* needle;
    };
    const Case cases[] = {
        {"NOMBRE=40\nVOIE=1 A 1\n", "NOMBRE="},
        {"VOIE=1 A x\n", "port number"},
        {"VOIE=1 A 0\n", "port number"},
        {"VOIE=1 A 65\n", "port number"},
        {"NOMBRE=2\nVOIE=1 A 1\nVOIE=2 B 1\n", "share port 1"},
        {"VOIE=1 A 1 LIGNE=pty\n", "own"},
        {"LIGNE=pty\nVOIE=1 A 1\n", "before any VOIE="},
        {"NOMBRE=2\n", "no VOIE="},
        // Channels the plug-in would never read, or would make background.
        {"VOIE=1 A 1\nVOIE=2 B 2\nNOMBRE=2\n", ":2: VOIE= line for channel 2 without a NOMBRE="},
        {"NOMBRE=1\nVOIE=1 A 1\nVOIE=2 B 2\n", ":3: VOIE= line for channel 2 beyond NOMBRE=1"},
        {"VOIE=1 A 1\nDATA=abc\n", ":2: DATA=abc"},
        {"VOIE=1 A 1\nDATA=\n", ":2: DATA="},
        {"VOIE=1 A 1\nDATA=9\n", ":2: DATA=9"},
        {"VOIE=1 A 1\nDATA=8x\n", ":2: DATA=8x"},
        // Versions the plug-in would read as no cap.
        {"VOIE=1 A 1\nVERSION=6\n", ":2: VERSION=6: the highest protocol version must be 1 to 5"},
        {"VOIE=1 A 1\nVERSION=0\n", ":2: VERSION=0"},
        {"VOIE=1 A 1\nVERSION=\n", ":2: VERSION=:"},
        {"VOIE=1 A 1\nVERSION=4.0\n", ":2: VERSION=4.0"},
        {"VOIE=1 A 1\nVERSION=03\n", ":2: VERSION=03"},
        {"VOIE=1 A 1\nVERSION=trois\n", ":2: VERSION=trois"},
        {"VERSION=3\nVOIE=1 A 1\n", ":1: VERSION= before any VOIE="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_line_config(c.text, "zodida.cfg");
            ADD_FAILURE() << "accepted";
        } catch (const host::UsageError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("zodida.cfg"), std::string::npos) << what;
            EXPECT_NE(what.find(c.needle), std::string::npos) << what;
        }
    }
}

TEST(LineConfig, MadeConfigReadsBack) {
    const auto cfg = parse_line_config(host::make_line_config(2, 8), "z");
    ASSERT_EQ(cfg.channels.size(), 2u);
    EXPECT_EQ(cfg.channels[1].port, 1);
    EXPECT_EQ(cfg.channels[1].data_bits, 8);
    EXPECT_EQ(cfg.channels[1].max_version, 0);
    const auto capped = parse_line_config(host::make_line_config(2, 8, 3), "z");
    EXPECT_EQ(capped.channels[0].max_version, 3);
    EXPECT_EQ(capped.channels[1].max_version, 3);
}

// The cap of serve --max-version: a VERSION= line closes each channel's
// lines (the last one of a file without a final newline too), and a lower
// VERSION= of the channel's own stays; the rest reads as before.
TEST(LineConfig, VersionCapReachesEveryChannelAndKeepsALowerOne) {
    const std::string text = "NOMBRE=3\r\nVOIE=1 A 1\r\nVERSION=2\r\nLIGNE=pty\r\n"
                             "VOIE=2 B 2\r\nDATA=8\r\nVOIE=3 C 3\r\nDATA=7 VERSION=5";
    auto cfg = parse_line_config(text, "z");
    const std::string capped = host::cap_versions(text, cfg, 3);
    auto reread = parse_line_config(capped, "z");
    for (const host::LineConfig* c : {&cfg, &reread}) {
        ASSERT_EQ(c->channels.size(), 3u);
        EXPECT_EQ(c->channels[0].max_version, 2);
        EXPECT_EQ(c->channels[1].max_version, 3);
        EXPECT_EQ(c->channels[2].max_version, 3);
    }
    EXPECT_EQ(reread.channels[0].line, "pty");
    EXPECT_EQ(reread.channels[1].data_bits, 8);
    EXPECT_EQ(reread.channels[2].port, 2);
}

TEST(Jobs, ReadsJobsWithCommentsAndRepeat) {
    const auto jobs = parse_jobs(
        "# channel variant mode path\n"
        "\n"
        "1 shunt send  out/A.TXT\n"
        "2 dial receive inbox repeat   # takes upload after upload\n"
        "3 shunt receive -\n"
        "4 dial hangup -\n",
        "jobs.txt");
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].channel, 1);
    EXPECT_EQ(jobs[0].mode, host::JobMode::send);
    EXPECT_EQ(jobs[0].path, "out/A.TXT");
    EXPECT_FALSE(jobs[0].repeat);
    EXPECT_EQ(jobs[1].variant, host::Variant::dial);
    EXPECT_TRUE(jobs[1].repeat);
    EXPECT_EQ(jobs[2].path, "");
    EXPECT_EQ(jobs[3].mode, host::JobMode::hangup);
}

// Version 1 is only received; below 3 a session carries one file.
TEST(Jobs, VersionCapRefusesWhatTheModeCannotDoUnderIt) {
    using host::JobMode;
    const std::tuple<JobMode, int, bool> cases[] = {
        {JobMode::send, 1, true},     {JobMode::send, 2, false},  {JobMode::batch, 2, true},
        {JobMode::batch, 3, false},   {JobMode::batch, 0, false}, {JobMode::receive, 1, false},
        {JobMode::hangup, 1, false},
    };
    for (const auto& [mode, cap, refused] : cases) {
        SCOPED_TRACE(std::string(host::mode_name(mode)) + " capped at " + std::to_string(cap));
        host::Job job;
        job.mode = mode;
        host::ChannelConfig channel;
        channel.max_version = cap;
        EXPECT_EQ(host::version_cap_problem(job, channel).empty(), !refused);
    }
}

TEST(Jobs, RefusesBadLinesNamingThem) {
    struct Case {
        const char* text;
        const char* needle;
    };
    const Case cases[] = {
        {"1 shunt send\n", "jobs.txt:1"},
        {"0 shunt send a\n", "channel"},
        {"33 shunt send a\n", "channel"},
        {"1 modem send a\n", "variant"},
        {"1 shunt upload a\n", "mode"},
        {"1 dial batch l.txt\n", "batch"},
        {"1 shunt hangup -\n", "hangup"},
        {"1 shunt send -\n", "PATH"},
        {"1 shunt send a again\n", "repeat"},
        {"1 shunt send a\n1 shunt receive b\n", "jobs.txt:2"},
        {"# nothing\n", "no job"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_jobs(c.text, "jobs.txt");
            ADD_FAILURE() << "accepted";
        } catch (const host::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
}
