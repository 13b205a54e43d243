// The hash kit on its own, against published known answers, before any module uses it.
#include <gtest/gtest.h>

#include <string>

#include "../../Modules/hashkit/hashkit.h"

namespace hk = kv::hashkit;

namespace {

// Writes the high half of a byte first, in lower case, to match the expected strings: 0xba gives
// 11 and 10, hence "ba".
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The pointer borrows the string's buffer, so it is valid only while the string lives and stays
// unchanged.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Runs one message through create, update, finish and free. len is the number of bytes requested
// and must not exceed the 64-byte buffer. The SHAKE rows need it because their output length is
// the caller's choice.
std::string digestOf(hk::Algo algo, const std::string &msg, size_t len) {
    hk::DigestState *s = hk::digestCreate(algo);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(hk::digestUpdate(s, bytes(msg), static_cast<uint32_t>(msg.size())), hk::Success);
    uint8_t out[64];
    EXPECT_TRUE(hk::digestFinish(s, out, len));
    hk::digestFree(s);
    return hex(out, len);
}

TEST(HashKit, DigestKnownAnswers) {
    // One million bytes are exactly 15625 SHA-256 blocks of 64 bytes, so this row tests a long
    // single update and padding that fills a block of its own.
    const std::string million(1000000, 'a');
    struct Case {
        hk::Algo algo;
        std::string msg;
        size_t len;
        // Two hex digits per byte, so the text is 2 * len characters long: the 4-byte SHAKE row
        // expects 8.
        const char *expected;
    } cases[] = {
        {hk::Algo::Md5, "", 16, "d41d8cd98f00b204e9800998ecf8427e"},
        {hk::Algo::Md5, "abc", 16, "900150983cd24fb0d6963f7d28e17f72"},
        {hk::Algo::Sha1, "abc", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {hk::Algo::Sha224, "", 28, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {hk::Algo::Sha256, "abc", 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {hk::Algo::Sha256, million, 32, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {hk::Algo::Sha384, "abc", 48,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {hk::Algo::Sha512, "abc", 64,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {hk::Algo::Sha3_256, "abc", 32, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {hk::Algo::Shake128, "abc", 16, "5881092dd818bf5cf8a3ddb793fbcba7"},
        {hk::Algo::Shake128, "", 4, "7f9c2ba4"},
    };
    for (const Case &c : cases) EXPECT_EQ(digestOf(c.algo, c.msg, c.len), c.expected) << c.expected;
}

TEST(HashKit, FinishKeepsStateAndCopiesAreIndependent) {
    hk::DigestState *s = hk::digestCreate(hk::Algo::Sha256);
    ASSERT_NE(s, nullptr);
    hk::digestUpdate(s, bytes("a"), 1);
    uint8_t first[32], again[32];
    ASSERT_TRUE(hk::digestFinish(s, first, 32));
    // Finishing must work on a copy of the running state, otherwise the second digest would
    // differ.
    ASSERT_TRUE(hk::digestFinish(s, again, 32));
    EXPECT_EQ(hex(first, 32), hex(again, 32));
    // Copied while the stream holds just "a". The original moves on to "abc" below, and the copy
    // must still give the digest of "a".
    hk::DigestState *c = hk::digestCopy(s);
    ASSERT_NE(c, nullptr);
    hk::digestUpdate(s, bytes("bc"), 2);   // continues the stream: "abc"
    ASSERT_TRUE(hk::digestFinish(s, again, 32));
    EXPECT_EQ(hex(again, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_TRUE(hk::digestFinish(c, again, 32));
    EXPECT_EQ(hex(again, 32), hex(first, 32));
    hk::digestFree(s);
    hk::digestFree(c);
}

std::string blake2Of(bool wide, uint8_t len, const std::string &key, const std::string &msg) {
    hk::Blake2Params p{};
    p.digestLength = len;
    p.keyLength = static_cast<uint8_t>(key.size());
    // Fanout 1 and depth 1 select plain sequential hashing. The fields not set here stay zero
    // through the empty braces.
    p.fanout = 1;
    p.depth = 1;
    hk::Blake2State *s = hk::blake2Create(wide, p, bytes(key));
    EXPECT_NE(s, nullptr);
    hk::blake2Update(s, bytes(msg), static_cast<uint32_t>(msg.size()));
    uint8_t out[64], again[64];
    EXPECT_TRUE(hk::blake2Finish(s, out));
    // A second finish has to give the same bytes, as with the other digests.
    EXPECT_TRUE(hk::blake2Finish(s, again));
    EXPECT_EQ(hex(out, len), hex(again, len));
    hk::blake2Free(s);
    return hex(out, len);
}

TEST(HashKit, Blake2KnownAnswers) {
    EXPECT_EQ(blake2Of(true, 64, "", "abc"),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(blake2Of(false, 32, "", "abc"), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // A keyed state equals the HMAC-less keyed construction: key block first, then data.
    std::string key(32, '\x01');
    EXPECT_NE(blake2Of(false, 32, key, "abc"), blake2Of(false, 32, "", "abc"));
}

TEST(HashKit, HmacKnownAnswersAndCodes) {
    // The literal lengths 20 and 8 in the calls below belong to this key and message and must
    // change with them.
    const std::string key(20, '\x0b'), msg = "Hi There";
    uint8_t out[64];
    struct Case {
        hk::MacKind kind;
        const char *expected;
    } cases[] = {
        {hk::MacKind::Sha2_256, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {hk::MacKind::Sha2_512,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(hk::macCompute(c.kind, out, bytes(key), 20, bytes(msg), 8), hk::Success);
        // The buffer fits the longest result, so the length for the kind decides how many bytes
        // are compared.
        EXPECT_EQ(hex(out, hk::macDigestLength(c.kind)), c.expected);
    }
    // Streaming in two pieces and finishing twice gives the one-shot value.
    hk::MacState *s = nullptr;
    ASSERT_EQ(hk::macCreate(hk::MacKind::Sha2_256, bytes(key), 20, &s), hk::Success);
    hk::macUpdate(s, bytes(msg), 3);
    // Copied after "Hi ", with input still buffered. Both states then receive "There" separately,
    // so a shared buffer would spoil at least one result.
    hk::MacState *c = hk::macCopy(s);
    hk::macUpdate(s, bytes(msg) + 3, 5);
    hk::macUpdate(c, bytes(msg) + 3, 5);
    ASSERT_EQ(hk::macFinish(s, out), hk::Success);
    // The repeated finish overwrites out, so the comparison below checks the second result.
    ASSERT_EQ(hk::macFinish(s, out), hk::Success);
    EXPECT_EQ(hex(out, 32), cases[0].expected);
    ASSERT_EQ(hk::macFinish(c, out), hk::Success);
    EXPECT_EQ(hex(out, 32), cases[0].expected);
    hk::macFree(s);
    hk::macFree(c);
    // The vector variants are not offered; the BLAKE2 rows are.
    EXPECT_EQ(hk::macCreate(hk::MacKind::Blake2s32Simd, bytes(key), 20, &s), hk::InvalidAlgorithm);
    EXPECT_EQ(hk::macCreate(hk::MacKind::Blake2b256Simd, bytes(key), 20, &s), hk::InvalidAlgorithm);
    // Checks that the kind is accepted; the resulting bytes are not compared.
    EXPECT_EQ(hk::macCompute(hk::MacKind::Blake2b32, out, bytes(key), 20, bytes(msg), 8), hk::Success);
}

}  // namespace
