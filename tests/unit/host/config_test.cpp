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
        // Numbers the plug-in reads as 0: no channel, port 0, a background channel.
        {"NOMBRE=2x\nVOIE=1 A 1\n", ":1: NOMBRE=2x"},
        {"VOIE=1 A 000001\n", ":1: VOIE= port number"},
        {"VOIE=1 A 1\nDATA=000008\n", ":2: DATA=000008"},
        // A later count the plug-in sets up fewer channels by.
        {"NOMBRE=2\nVOIE=1 A 1\nVOIE=2 B 2\nNOMBRE=1\n", ":4: NOMBRE=1 after 2 VOIE= lines"},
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

// One warning for each thing the plug-in takes by default or leaves
// unused, and for what neither it nor razu reads; none for a whole file.
TEST(LineConfig, WarnsOfWhatThePluginDefaultsOrIgnores) {
    struct Case {
        const char* text;
        std::vector<std::string> warnings;  // the start of each, in order
    };
    const Case cases[] = {
        {"NOMBRE=1\r\nVOIE=1 A 1\r\nDATA=8\r\nLIGNE=pty\r\n", {}},
        // The user guide's example: PARITE= and STOP= are known, a FOND
        // channel needs no DATA=.
        {"NOMBRE=3\nVOIE=1 MODEM 1\nPARITE=AUCUNE\nDATA=8\nSTOP=1\nLIGNE=tcp-listen:5001\nVOIE=2 MODEM 2\nDATA=7\n"
         "LIGNE=serial:/dev/ttyS1,9600,7E1\nVOIE=FOND X 3\nLIGNE=tcp:127.0.0.1:6000\n",
         {}},
        {"NOMBRE=2\nVOIE=1 A 1\nDATA=8\n", {"z:1: NOMBRE=2 but 1 VOIE= line: channel 2 has none"}},
        {"NOMBRE=4\nVOIE=1 A 1\nDATA=8\n", {"z:1: NOMBRE=4 but 1 VOIE= line: channels 2 to 4 have none"}},
        {"NOMBRE=2\nVOIE=1 A 1\nVOIE=2 B 2\nDATA=8\n",
         {"z:2: channel 1 has no DATA= line: the plug-in takes 7 data bits"}},
        {"DATA=8\nVOIE=1 A 1\nDATA=8\n", {"z:1: DATA= before any VOIE= line: the plug-in gives it to no channel"}},
        {"VOIE=1 A 1\nDATA=7\nDATA=8\n", {"z:3: DATA= again for this channel (after line 2): the plug-in takes this"}},
        {"VOIE=1 A 1\nDATA=8\nLIGNE=pty\nLIGNE=tcp-listen:5000\n", {"z:4: LIGNE= again for this channel (after line 3): razu"}},
        {"VOIE=1 A 1\nDATA=8 VERSION=3\nVERSION=4\n", {"z:3: VERSION= again"}},
        {"NOMBRE=1\nVOIE=1 A 1\nDATA=8\nNOMBRE=1\n", {"z:4: NOMBRE= again (after line 1)"}},
        {"VOIE=FOND X 1\nDATA=8\n", {"z:2: channel 1 is marked FOND, but the plug-in takes its DATA=8"}},
        // What neither reads.
        {"VOIE=1 A 1\nDATA=8\nSPEED=9600 PARITE=PAIRE\n", {"z:3: unknown key SPEED="}},
        {"VOIE=1 A 1\ndata=8\n", {"z:1: channel 1 has no DATA= line", "z:2: unknown key data="}},
        {"VOIE=1 A 1\nDATA 8\n", {"z:1: channel 1 has no DATA= line", "z:2: no key on this line"}},
        {"# one channel\n\n; in the INI way\nVOIE=1 A 1\nDATA=8\n", {}},
        // A key in a comment is read all the same: channel 1 has its DATA=.
        {"VOIE=1 A 1\n# DATA=8 once the modem is set\n", {"z:2: this comment holds DATA=, which is read all the same"}},
        // Lines end at CR alone too, as the plug-in reads them.
        {"NOMBRE=2\rVOIE=1 A 1\rDATA=8\rVOIE=2 B 2\rDATA=7\r", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto cfg = parse_line_config(c.text, "z");
        ASSERT_EQ(cfg.warnings.size(), c.warnings.size()) << ::testing::PrintToString(cfg.warnings);
        for (size_t i = 0; i < c.warnings.size(); ++i)
            EXPECT_EQ(cfg.warnings[i].rfind(c.warnings[i], 0), 0u) << cfg.warnings[i];
    }
    EXPECT_EQ(parse_line_config("NOMBRE=2\rVOIE=1 A 1\rVOIE=2 B 2\r", "z").channels.size(), 2u);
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
    // Blank lines and '#' comments are skipped, also after a job. "-" stands for no path and is
    // stored as an empty string.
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
    // Some words are valid only in combination: "hangup" is refused for shunt but accepted for
    // dial, and "-" is refused for send but accepted for receive. A channel may have one job, and
    // the error names the second line. Text with comments alone is an error, not an empty list.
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
