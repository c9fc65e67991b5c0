#include "namespaces/namespace_tables.h"
#include "service/service_messages.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

void putWord(Bytes *out, int32_t value)
{
    uint32_t u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

/* The documented record: five words, the text and its NUL, zeros to 24 + n. */
Bytes initRecord(int32_t code, int32_t arg, int32_t arg2, int32_t part, int32_t next,
                 const std::string &text)
{
    Bytes out;
    for (int32_t word : {code, arg, arg2, part, next})
        putWord(&out, word);
    out.insert(out.end(), text.begin(), text.end());
    out.resize(24 + text.size(), 0);
    return out;
}

/* A buffer full of garbage, so that unwritten bytes show. */
Bytes dirty(size_t size)
{
    return Bytes(size + 8, 0xAA);
}

Bytes built(const Bytes &buffer, size_t length)
{
    return Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length));
}

std::vector<Bytes> buildSequence(const InitCmdSequence &seq)
{
    std::vector<Bytes> records;
    for (int i = 0; i < initCmdSequenceRecords(&seq); ++i) {
        Bytes buffer = dirty(seq.lengths[i]);
        size_t length = buildInitCmdSequenceRecord(&seq, i, buffer.data());
        EXPECT_EQ(seq.lengths[i], length);
        records.push_back(built(buffer, length));
    }
    return records;
}

TEST(InitCmdSequence, TunResetForOwnerMatchesWorkedExample)
{
    InitCmdSequence seq;
    ASSERT_TRUE(planTunCommand(&seq, ZV_CMD_TUN_RESET, namespaceUserNumber(0), "tun0"));
    std::vector<Bytes> records = buildSequence(seq);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(initRecord(-12, 2, 0, 1, 28, ""), records[0]);
    EXPECT_EQ(initRecord(-12, 2, 0, 2, 0, "tun0"), records[1]);
    EXPECT_EQ(28u, records[1].size());
}

TEST(InitCmdSequence, EachRecordAnnouncesTheLengthOfTheNext)
{
    InitCmdSequence seq;
    ASSERT_TRUE(planTunSetDnsServers(&seq, namespaceUserNumber(98), "tun0", "8.8.8.8", ""));
    std::vector<Bytes> records = buildSequence(seq);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(initRecord(-15, 3, 0, 1, 28, ""), records[0]);
    EXPECT_EQ(initRecord(-15, 3, 0, 2, 31, "tun0"), records[1]);
    EXPECT_EQ(initRecord(-15, 3, 0, 3, 24, "8.8.8.8"), records[2]);
    EXPECT_EQ(initRecord(-15, 3, 0, 4, 0, ""), records[3]);

    ASSERT_TRUE(planTunSetAddresses(&seq, 10, "wlan", "10.10.10.10/24 fd::1"));
    records = buildSequence(seq);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(initRecord(-11, 10, 0, 1, 28, ""), records[0]);
    EXPECT_EQ(initRecord(-11, 10, 0, 2, 44, "wlan"), records[1]);
    EXPECT_EQ(initRecord(-11, 10, 0, 3, 0, "10.10.10.10/24 fd::1"), records[2]);
}

TEST(InitCmdSequence, MissingTextsCountAsEmpty)
{
    InitCmdSequence seq;
    ASSERT_TRUE(planTunSetDnsServers(&seq, 10, nullptr, nullptr, nullptr));
    std::vector<Bytes> records = buildSequence(seq);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(initRecord(-15, 10, 0, 1, 24, ""), records[0]);
    EXPECT_EQ(initRecord(-15, 10, 0, 4, 0, ""), records[3]);

    for (const char *text : {static_cast<const char *>(nullptr), ""}) {
        Bytes buffer = dirty(24);
        size_t length = buildInitCmdRecord(buffer.data(), -14, 5, 0, 2, 0, text);
        EXPECT_EQ(24u, length);
        EXPECT_EQ(initRecord(-14, 5, 0, 2, 0, ""), built(buffer, length));
    }
}

TEST(InitCmdRecord, SingleRecordCommandsAreOneZeroPaddedPreamble)
{
    InitCmd record;
    memset(&record, 0xAA, sizeof(record));
    buildKillInitProcess(&record, 7);
    EXPECT_EQ(initRecord(-3, 0, 7, 1, 0, ""), Bytes(reinterpret_cast<uint8_t *>(&record),
                                                    reinterpret_cast<uint8_t *>(&record + 1)));
    memset(&record, 0xAA, sizeof(record));
    buildTunCreate(&record, 1400);
    EXPECT_EQ(initRecord(-9, 1400, 0, 1, 0, ""), Bytes(reinterpret_cast<uint8_t *>(&record),
                                                       reinterpret_cast<uint8_t *>(&record + 1)));
    memset(&record, 0xAA, sizeof(record));
    buildSetSpaceNetworkMode(&record, 1);
    EXPECT_EQ(initRecord(-17, 1, 0, 1, 0, ""), Bytes(reinterpret_cast<uint8_t *>(&record),
                                                     reinterpret_cast<uint8_t *>(&record + 1)));
    memset(&record, 0xAA, sizeof(record));
    buildInitCmdAbort(&record);
    EXPECT_EQ(initRecord(-201, 0, 0, 1, 0, ""), Bytes(reinterpret_cast<uint8_t *>(&record),
                                                      reinterpret_cast<uint8_t *>(&record + 1)));
}

TEST(HelperMsg, TextWithoutNulThenEightZeroBytes)
{
    Bytes buffer = dirty(18);
    ASSERT_EQ(18u, helperMsgLength("10"));
    ASSERT_EQ(18u, buildHelperMsg(buffer.data(), ZV_HELPER_UNMOUNT_REMOVABLE, "10"));
    Bytes expected;
    putWord(&expected, -126);
    putWord(&expected, 2);
    expected.push_back('1');
    expected.push_back('0');
    expected.resize(18, 0);
    EXPECT_EQ(expected, built(buffer, 18));

    buffer = dirty(16);
    ASSERT_EQ(16u, buildHelperMsg(buffer.data(), ZV_HELPER_WIPE_REMOVABLE, ""));
    expected.clear();
    putWord(&expected, -127);
    putWord(&expected, 0);
    expected.resize(16, 0);
    EXPECT_EQ(expected, built(buffer, 16));
}

TEST(ServiceMsg, UnnamedWordsAreZero)
{
    struct Case {
        const char *name;
        void (*build)(ServiceMsg *);
        int32_t words[4];
    };
    const Case cases[] = {
        {"namespace data fd", [](ServiceMsg *m) { buildFdRequest(m, -2); }, {-2, 0, 0, 0}},
        {"pid table fd", [](ServiceMsg *m) { buildFdRequest(m, -1); }, {-1, 0, 0, 0}},
        {"send_pid", [](ServiceMsg *m) { buildSendPid(m, 4321, 10, 9); }, {-4, 4321, 10, 9}},
        {"mntbndnet_uid", [](ServiceMsg *m) { buildMntbndnetUid(m, 555, 2); }, {-6, 555, 2, 0}},
        {"umntnet_uid", [](ServiceMsg *m) { buildUmntnetUid(m, 3); }, {-7, 0, 3, 0}},
        {"create_namespace", [](ServiceMsg *m) { buildCreateNamespace(m, 10); }, {-18, 0, 10, 0}},
        {"netns_connect_setup", [](ServiceMsg *m) { buildNetnsConnectSetup(m, 555, 2); }, {-20, 555, 2, 0}},
        {"free_namespace", [](ServiceMsg *m) { buildFreeNamespace(m, 10); }, {-21, 0, 10, 0}},
        {"change_veth_net", [](ServiceMsg *m) { buildChangeVethNet(m, 192, 172); }, {-22, 192, 172, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceMsg msg;
        memset(&msg, 0xAA, sizeof(msg));
        c.build(&msg);
        EXPECT_EQ(0, memcmp(&msg, c.words, sizeof(msg)));
    }
}

TEST(NamespaceUserNumber, OwnerAndUser98MapToTheirSpaces)
{
    EXPECT_EQ(2, namespaceUserNumber(0));
    EXPECT_EQ(3, namespaceUserNumber(98));
    EXPECT_EQ(10, namespaceUserNumber(10));
    EXPECT_EQ(2, namespaceUserNumber(2));
}

} // namespace
