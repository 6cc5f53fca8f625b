// The composite arguments on their own: descriptor shadows, the copy back
// of a descriptor (and every way a reply can be wrong), package information
// arrays, the native hand-over of an array, and the identity.
#include "composite_args.h"
#include "test_support.h"

#include <functional>

#include "authgate.h"
#include "host/authgate_fixture.h"
#include "ssp_status.h"

using namespace authgate_test;

namespace {

// Exercises the composite arguments from both sides, comparing status, contents and live heap
// blocks. The descriptor tests make a shadow, encode it, edit the request in place as a reply
// would, and read it back into the caller's structures. The package tests check block layouts,
// spoil replies through a registered driver, and put tagged blocks through validation and then the
// hand-over, in that order. Armed allocation failures and the live-block count are shared state: a
// failure is armed just before the call it should hit, and blocks are freed before the count is
// expected to return to 0.
class CompositeArgsTest : public AuthgateTest {};

// ------------------------------------------------------------- shadows

TEST_F(CompositeArgsTest, AShadowHoldsEachBuffersDataLengthOriginAndSize) {
  BYTE a[4], c[6];
  SecBuffer buffers[3] = {{4, SECBUFFER_DATA, a}, {9, SECBUFFER_TOKEN, nullptr}, {6, SECBUFFER_DATA, c}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 3, buffers};
  BufferDescShadow shadow;
  MakeBufferDescShadow(&shadow, &desc);
  EXPECT_EQ(shadow.desc, &desc);
  EXPECT_EQ(shadow.pBuffers, buffers);
  EXPECT_EQ(shadow.cBuffers, 3u);
  ASSERT_EQ(shadow.count, 3u);
  EXPECT_EQ(shadow.pairs[0].data, a);
  EXPECT_EQ(shadow.pairs[0].length, 4u);
  EXPECT_EQ(shadow.pairs[1].data, nullptr);
  EXPECT_EQ(shadow.pairs[1].length, 0u);  // no data: nothing to send, whatever cbBuffer says
  EXPECT_EQ(shadow.sizes[1], 9u);
  EXPECT_EQ(shadow.origins[2], &buffers[2]);
  // One block for each of the arrays pairs, origins and sizes. The caller's descriptor and buffers
  // are only pointed to, so they add nothing to the count.
  EXPECT_EQ(host::LiveLocalBlocks(), 3u);
  FreeBufferDescShadow(&shadow);
  EXPECT_EQ(host::LiveLocalBlocks(), 0u);

  // Without a descriptor, or without buffers: nothing to hold.
  for (SecBufferDesc* d : {static_cast<SecBufferDesc*>(nullptr), &desc}) {
    // desc.cBuffers is still 3 here, so the second round shows that a null pBuffers overrides the
    // count: cBuffers becomes 0 and the encoder has no buffers to walk.
    desc.pBuffers = nullptr;
    MakeBufferDescShadow(&shadow, d);
    EXPECT_EQ(shadow.cBuffers, 0u);
    EXPECT_EQ(shadow.count, 0u);
    EXPECT_EQ(shadow.pairs, nullptr);
    FreeBufferDescShadow(&shadow);
  }
}

TEST_F(CompositeArgsTest, AnArrayThatCannotBeAllocatedLeavesAShadowOfCount0AndNoLeak) {
  BYTE a[4];
  SecBuffer buffers[1] = {{4, SECBUFFER_DATA, a}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 1, buffers};
  // Fails the first, second and third array allocation in turn. A failure at the third has two
  // arrays to give back, which is why the live count is checked after each round.
  for (unsigned nth = 1; nth <= 3; ++nth) {
    host::FailAllocation(nth);
    BufferDescShadow shadow;
    MakeBufferDescShadow(&shadow, &desc);
    // cBuffers keeps the caller's value while count drops to 0. The difference lets the encoder
    // still send the descriptor and its buffer array, only without contents.
    EXPECT_EQ(shadow.cBuffers, 1u) << nth;
    EXPECT_EQ(shadow.count, 0u) << nth;
    FreeBufferDescShadow(&shadow);
    EXPECT_EQ(host::LiveLocalBlocks(), 0u) << nth;
  }
  // A count whose arrays do not fit in 32 bits cannot be allocated either.
  desc.cBuffers = 0x40000000u;
  // The smallest entries, the 4-byte sizes, would already need 0x40000000 x 4 = 0x100000000 bytes,
  // which is 0 in 32 bits. Only one real buffer stands behind the claimed count, so the shadow
  // must give up before it fills entries from the buffers.
  BufferDescShadow shadow;
  MakeBufferDescShadow(&shadow, &desc);
  EXPECT_EQ(shadow.count, 0u);
  FreeBufferDescShadow(&shadow);
}

TEST_F(CompositeArgsTest, ANullDescriptorIsASlotOfZerosAndNoBlocks) {
  BufferDescShadow shadow;
  MakeBufferDescShadow(&shadow, nullptr);
  BYTE slot[BUFFER_DESC_SLOT_SIZE];
  // Filled with a value other than 0, so that the zeros found afterwards must have been written by
  // the encoder.
  memset(slot, 0xEE, sizeof slot);
  SizingWriter sizer;
  EXPECT_EQ(EncodeBufferDesc(slot, &sizer, &shadow), 0u);
  EXPECT_EQ(sizer.total, 0u);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(slot), sizeof slot)), Zeros(28));

  // pBuffers is null, so the shadow holds no arrays and this test needs no FreeBufferDescShadow.
  // The version is refused even though there are no buffers to send.
  SecBufferDesc version1 = {1, 0, nullptr};
  MakeBufferDescShadow(&shadow, &version1);
  EXPECT_EQ(EncodeBufferDesc(slot, &sizer, &shadow), SSP_E_MALFORMED);
}

// ---------------------------------------------------------- copy back

// A descriptor of three buffers encoded into a request at offset 0 (slot at
// 0, blocks from 28); the "service" changes the bytes, the read-back runs.
class DescriptorReply {
 public:
  // Encodes twice, as a request does: the first pass only adds up sizes, the second writes into a
  // buffer of exactly that size. Both passes reserve the slot first, since otherwise the two
  // totals would differ and the blocks would not start behind the slot. The descriptor block lands
  // at 28 and the buffer array at 28 + 12 = 40.
  DescriptorReply() {
    memcpy(a_, "AAAA", 4);
    memcpy(c_, "CCCCCC", 6);
    buffers_[0] = {4, SECBUFFER_DATA, a_};
    buffers_[1] = {0, SECBUFFER_EMPTY, nullptr};
    buffers_[2] = {6, SECBUFFER_TOKEN, c_};
    desc_ = {SECBUFFER_VERSION, 3, buffers_};
    MakeBufferDescShadow(&shadow_, &desc_);
    SizingWriter sizer;
    sizer.Reserve(BUFFER_DESC_SLOT_SIZE, nullptr);
    // The encoder fills the slot in the sizing pass too, before there is a request buffer, so it
    // is given scratch memory.
    EncodeBufferDesc(scratch_, &sizer, &shadow_);
    writer_ = NewBufferWriter(sizer.total);
    writer_->Reserve(BUFFER_DESC_SLOT_SIZE, nullptr);
    EncodeBufferDesc(writer_->buffer, writer_, &shadow_);
  }
  ~DescriptorReply() {
    FreeBufferWriter(writer_);
    FreeBufferDescShadow(&shadow_);
  }
  BYTE* b() { return writer_->buffer; }
  // The exact end of the request, against which the out-of-range cases are measured. A 12-byte
  // descriptor at size - 11 and a 36-byte array at size - 35 both end one byte too far.
  DWORD size() { return writer_->capacity; }
  // Follows the slot's second word to the 12-byte wire buffers. Entry 1 is at 40 + 12 = 52, with
  // cbBuffer there, BufferType at 56 and pvBuffer at 60.
  DWORD Array(DWORD i) { return WordAt(b(), 4) + 12 * i; }
  // Follows the slot's fifth word to the pair list. Each 8-byte entry holds the content's offset
  // and, 4 bytes further on, its length.
  DWORD Pair(DWORD i) { return WordAt(b(), 16) + 8 * i; }
  // Reads the offset from the request on each call, so a case must fill the content before it
  // changes that pair's offset.
  BYTE* Content(DWORD i) { return b() + WordAt(b(), Pair(i)); }
  DWORD ReadBack(BYTE direction = DIR_INOUT) { return ReadBackBufferDesc(&shadow_, writer_, b(), direction); }

  BYTE a_[4], c_[6];
  SecBuffer buffers_[3];
  SecBufferDesc desc_;
  // Points into desc_ and buffers_ of this same object, so a DescriptorReply has to be built in
  // place; the shadow of a copy would still refer to the first object, and both would free the
  // same arrays.
  BufferDescShadow shadow_;
  BYTE scratch_[BUFFER_DESC_SLOT_SIZE];
  BufferWriter* writer_;
};

// One reply and what the caller must find afterwards. The expected values matter for the failing
// cases as well, because a refused reply can leave earlier buffers already updated.
struct CopyBackCase {
  const char* name;
  std::function<void(DescriptorReply&)> reply;
  DWORD status;
  const char* a;    // the first buffer's data afterwards
  ULONG cbA;        // its cbBuffer afterwards
  ULONG typeEmpty;  // the second buffer's type afterwards
  const char* c;    // the third buffer's data afterwards
  ULONG cbC;
};

// The read-back copies buffer by buffer and stops at the first bad one. A fault in buffer 1 or 2
// therefore leaves buffer 0 with its new bytes, while a fault in the counts, the descriptor or the
// array leaves the caller's data untouched. The pair list at 0xFFFFFFF0 tests the end check: with
// its 24 bytes added in 32 bits the end wraps to 8, which would look like a place inside the
// buffer.
TEST_F(CompositeArgsTest, TheCopyBackOfADescriptorAndEveryReplyThatStopsIt) {
  const CopyBackCase cases[] = {
      {"unchanged", [](DescriptorReply&) {}, 0, "AAAA", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"results written",
       [](DescriptorReply& r) {
         memcpy(r.Content(0), "aaaa", 4);
         // Buffer 1 was sent without data, and its new type still has to reach the caller: the
         // type is copied whether or not there are bytes to copy.
         SetWordAt(r.b(), r.Array(1) + 4, SECBUFFER_TOKEN);
         memcpy(r.Content(2), "cc", 2);
         SetWordAt(r.b(), r.Array(2), 2);  // a smaller length: the whole buffer still comes back
       },
       0, "aaaa", 4, SECBUFFER_TOKEN, "ccCCCC", 2},
      {"a buffer without data that claims some",
       [](DescriptorReply& r) {
         memcpy(r.Content(0), "aaaa", 4);
         // Buffer 1 went out with a null pvBuffer, so a length of 3 has nothing behind it. Buffer
         // 0 is already copied by then and buffer 2 is not reached.
         SetWordAt(r.b(), r.Array(1), 3);
         memcpy(r.Content(2), "cccccc", 6);
       },
       SSP_E_MALFORMED, "aaaa", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"a buffer that grew", [](DescriptorReply& r) { SetWordAt(r.b(), r.Array(2), 7); }, SSP_E_MALFORMED, "AAAA", 4,
       SECBUFFER_EMPTY, "CCCCCC", 6},
      {"a buffer whose presence changed",
       [](DescriptorReply& r) {
         // Length and cbBuffer are both cleared so that the reply agrees with itself: a plain
         // buffer without data. Only the comparison with what was sent, 4 bytes, can then refuse
         // it.
         SetWordAt(r.b(), r.Pair(0) + 4, 0);
         SetWordAt(r.b(), r.Array(0), 0);
       },
       ERROR_INVALID_PARAMETER, "AAAA", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"the count changed", [](DescriptorReply& r) { SetWordAt(r.b(), 12, 2); }, ERROR_INVALID_PARAMETER, "AAAA", 4,
       SECBUFFER_EMPTY, "CCCCCC", 6},
      {"the buffer count changed", [](DescriptorReply& r) { SetWordAt(r.b(), 8, 2); }, ERROR_INVALID_PARAMETER, "AAAA",
       4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"no descriptor", [](DescriptorReply& r) { SetWordAt(r.b(), 0, 0); }, SSP_E_MALFORMED, "AAAA", 4, SECBUFFER_EMPTY,
       "CCCCCC", 6},
      {"the descriptor past the end", [](DescriptorReply& r) { SetWordAt(r.b(), 0, r.size() - 11); }, SSP_E_MALFORMED,
       "AAAA", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"the array past the end", [](DescriptorReply& r) { SetWordAt(r.b(), 4, r.size() - 35); },
       ERROR_INVALID_PARAMETER, "AAAA", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"a count whose array wraps",
       [](DescriptorReply& r) {
         // Both counts are changed alike, so they agree with each other but not with the 3 that
         // were sent. In 32 bits 0x20000000 x 8 is 0 and 0x20000000 x 12 is 0x80000000, so a size
         // computed from them could not be relied on.
         SetWordAt(r.b(), 8, 0x20000000u);
         SetWordAt(r.b(), 12, 0x20000000u);
       },
       ERROR_INVALID_PARAMETER, "AAAA", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"the pair list past the end", [](DescriptorReply& r) { SetWordAt(r.b(), 16, 0xFFFFFFF0u); }, SSP_E_MALFORMED,
       "AAAA", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      {"the last content past the end",
       [](DescriptorReply& r) {
         memcpy(r.Content(0), "aaaa", 4);
         // Six bytes starting at size - 5 end one byte past the request. Buffer 0 passed its own
         // check earlier and keeps the new bytes.
         SetWordAt(r.b(), r.Pair(2), r.size() - 5);
       },
       SSP_E_MALFORMED, "aaaa", 4, SECBUFFER_EMPTY, "CCCCCC", 6},
      // The copy takes the length sent, not the one in the pair list.
      {"a shorter content length",
       [](DescriptorReply& r) {
         SetWordAt(r.b(), r.Pair(2) + 4, 1);
         memcpy(r.Content(2), "cccccc", 6);
       },
       0, "AAAA", 4, SECBUFFER_EMPTY, "cccccc", 6},
  };
  for (const CopyBackCase& c : cases) {
    // A new request for each case, since both the edits and a successful read-back leave their
    // marks on the object.
    DescriptorReply r;
    c.reply(r);
    EXPECT_EQ(r.ReadBack(), c.status) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.a_), 4), c.a) << c.name;
    EXPECT_EQ(r.buffers_[0].cbBuffer, c.cbA) << c.name;
    EXPECT_EQ(r.buffers_[1].BufferType, c.typeEmpty) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.c_), 6), c.c) << c.name;
    EXPECT_EQ(r.buffers_[2].cbBuffer, c.cbC) << c.name;
    // The caller's pointers and counts never change.
    EXPECT_EQ(r.desc_.pBuffers, r.buffers_) << c.name;
    EXPECT_EQ(r.desc_.cBuffers, 3u) << c.name;
    EXPECT_EQ(r.buffers_[0].pvBuffer, r.a_) << c.name;
    EXPECT_EQ(r.buffers_[1].pvBuffer, nullptr) << c.name;
  }
}

TEST_F(CompositeArgsTest, TheVersionComesBackAfterTheBuffersAndNothingForAnInputDescriptor) {
  {
    DescriptorReply r;
    // The slot's first word leads to the descriptor block, whose first word is the version.
    SetWordAt(r.b(), WordAt(r.b(), 0), 5);
    memcpy(r.Content(0), "aaaa", 4);
    // The same reply is read twice. With DIR_IN nothing arrives; the DIR_INOUT call below then
    // takes it in full, which shows that the direction alone held it back.
    EXPECT_EQ(r.ReadBack(DIR_IN), 0u);
    EXPECT_EQ(r.desc_.ulVersion, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.a_), 4), "AAAA");
    EXPECT_EQ(r.ReadBack(), 0u);
    EXPECT_EQ(r.desc_.ulVersion, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.a_), 4), "aaaa");
  }
  // A shadow without its arrays: only the version comes back.
  BYTE data[2] = {'x', 'y'};
  SecBuffer buffer = {2, SECBUFFER_DATA, data};
  SecBufferDesc desc = {SECBUFFER_VERSION, 1, &buffer};
  // Armed before the shadow is made, so the first of its arrays fails and count stays 0 while
  // cBuffers is 1.
  host::FailAllocation(1);
  BufferDescShadow shadow;
  MakeBufferDescShadow(&shadow, &desc);
  ASSERT_EQ(shadow.count, 0u);
  BYTE request[64] = {};
  BufferWriter writer(request, sizeof request);
  writer.Reserve(BUFFER_DESC_SLOT_SIZE, nullptr);
  ASSERT_EQ(EncodeBufferDesc(request, &writer, &shadow), 0u);
  EXPECT_EQ(writer.total, 52u);  // slot, descriptor, one buffer; no contents, an empty pair list
  SetWordAt(request, WordAt(request, 0), 3);
  // With count 0 there is no recorded origin to copy a buffer back to, so the caller's cbBuffer
  // stays 2 although the version changes to 3.
  SetWordAt(request, WordAt(request, 4), 1);  // the service's cbBuffer is not taken
  EXPECT_EQ(ReadBackBufferDesc(&shadow, &writer, request, DIR_INOUT), 0u);
  EXPECT_EQ(desc.ulVersion, 3u);
  EXPECT_EQ(buffer.cbBuffer, 2u);
  FreeBufferDescShadow(&shadow);
}

// The writing pass's pair list cannot be allocated: 8, and nothing stays.
TEST_F(CompositeArgsTest, ThePairListAllocationFailsWith8) {
  BYTE data[2] = {};
  SecBuffer buffer = {2, SECBUFFER_DATA, data};
  SecBufferDesc desc = {SECBUFFER_VERSION, 1, &buffer};
  BufferDescShadow shadow;
  MakeBufferDescShadow(&shadow, &desc);
  // The shadow's arrays are alive at this point, so the check is for an unchanged count and not
  // for 0.
  const size_t blocks = host::LiveLocalBlocks();
  SizingWriter sizer;
  BYTE slot[BUFFER_DESC_SLOT_SIZE];
  // Armed after the shadow has its arrays, so the next allocation is the encoder's temporary pair
  // list.
  host::FailAllocation(1);
  EXPECT_EQ(EncodeBufferDesc(slot, &sizer, &shadow), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(host::LiveLocalBlocks(), blocks);
  FreeBufferDescShadow(&shadow);
}

// -------------------------------------------------- package information

TEST_F(CompositeArgsTest, PackageInformationBlocksHaveTheirAreasAfterTheNativeRecord) {
  PSecPkgInfoW wide = AllocPackageInfoW();
  ASSERT_NE(wide, nullptr);
  BYTE* block = reinterpret_cast<BYTE*>(wide);
  // The number fields take 4 + 2 + 2 + 4 = 12 bytes. With 32-bit pointers the record is 12 + 8 =
  // 20; with 64-bit ones 4 bytes of padding align the pointers, which gives 16 + 16 = 32.
  const size_t record = sizeof(void*) == 4 ? 20 : 32;
  EXPECT_EQ(reinterpret_cast<BYTE*>(wide->Name), block + record);
  EXPECT_EQ(reinterpret_cast<BYTE*>(wide->Comment), block + record + 12);
  EXPECT_EQ(PACKAGE_INFO_BLOCK_SIZE_W, sizeof(void*) == 4 ? 78u : 90u);
  // Stops before the two pointers, which are not 0 because they lead to the areas. The next loop
  // goes on behind them and covers both areas to the end of the block.
  for (size_t i = 0; i < record - 2 * sizeof(void*); ++i) EXPECT_EQ(block[i], 0) << i;
  for (size_t i = record; i < PACKAGE_INFO_BLOCK_SIZE_W; ++i) EXPECT_EQ(block[i], 0) << i;
  PackageInfoArg arg = PackageInfoArgW(wide);
  // Sizes are in bytes: 12 bytes are six UTF-16 units, enough for a five-character name and its
  // terminator.
  EXPECT_EQ(arg.nameSize, 12u);
  EXPECT_EQ(arg.commentSize, 46u);
  LocalFree(wide);

  PSecPkgInfoA narrow = AllocPackageInfoA();
  ASSERT_NE(narrow, nullptr);
  block = reinterpret_cast<BYTE*>(narrow);
  EXPECT_EQ(reinterpret_cast<BYTE*>(narrow->Name), block + record);
  EXPECT_EQ(reinterpret_cast<BYTE*>(narrow->Comment), block + record + 11);
  EXPECT_EQ(PACKAGE_INFO_BLOCK_SIZE_A, sizeof(void*) == 4 ? 76u : 88u);
  arg = PackageInfoArgA(narrow);
  EXPECT_EQ(arg.nameSize, 11u);
  EXPECT_EQ(arg.commentSize, 45u);
  LocalFree(narrow);

  // Each armed failure is used up by one allocation, so it is armed again for the narrow variant.
  host::FailAllocation(1);
  EXPECT_EQ(AllocPackageInfoW(), nullptr);
  host::FailAllocation(1);
  EXPECT_EQ(AllocPackageInfoA(), nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), 0u);
}

// A reply whose record or string slots lie outside the buffer, or whose
// sizes changed, is a malformed reply: no block is handed over.
TEST_F(CompositeArgsTest, APackageReplyOutsideTheBufferIsAMalformedReply) {
  struct Case {
    const char* name;
    std::function<void(BYTE*, DWORD)> spoil;
  };
  const Case cases[] = {
      {"record past the end", [](BYTE* b, DWORD size) { SetWordAt(b, 16, size - 19); }},
      {"no record", [](BYTE* b, DWORD) { SetWordAt(b, 16, 0); }},
      {"name past the end", [](BYTE* b, DWORD size) { SetWordAt(b, 20, size - 11); }},
      {"name size changed", [](BYTE* b, DWORD) { SetWordAt(b, 24, 10); }},
      {"comment size grown", [](BYTE* b, DWORD) { SetWordAt(b, 32, 0xFFFFFFFFu); }},
      {"comment size 0", [](BYTE* b, DWORD) { SetWordAt(b, 32, 0); }},
  };
  const Case* current = nullptr;
  auto driver = SspTestDriver::Register([&](BYTE* b, DWORD size) {
    const DWORD record = WordAt(b, 16);
    b[record + 4] = 1;  // version 1
    SetWordAt(b, record + 8, 77);
    memcpy(b + WordAt(b, 20), u"NTLM", 10);
    current->spoil(b, size);
    return 0u;
  });
  for (const Case& c : cases) {
    current = &c;
    PSecPkgInfoW info = nullptr;
    EXPECT_EQ(static_cast<DWORD>(QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(TEXT("NTLM")), &info)),
              SSP_E_MALFORMED)
        << c.name;
    EXPECT_EQ(info, nullptr) << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), 1u) << c.name;  // the channel object only: the block was released
  }
}

// ------------------------------------------------ package information arrays

std::string Utf16(const char16_t* text) {
  // Adds the terminator and counts in bytes, so NTLM becomes (4 + 1) x 2 = 10. The explicit length
  // is needed because the text contains zero bytes.
  return std::string(reinterpret_cast<const char*>(text), 2 * (std::char_traits<char16_t>::length(text) + 1));
}
// The tags are 16-bit little-endian words. Their length is given because a string made from the
// bare literal would end at the first zero byte, leaving the absent tag empty.
const std::string kPresent("\1\0", 2);
const std::string kAbsent("\0\0", 2);

struct ArrayCase {
  const char* name;
  DWORD count;
  std::string block;
  bool valid;
};

TEST(PackageArrays, ValidationWalksTheTaggedStringsToTheExactEnd) {
  // The filler is not a meaningful version or pointer, yet the valid cases pass with it:
  // validation judges the tags and strings, not the records' numbers.
  const std::string record(20, '\x11');
  // The strings follow all the records, name before comment for each record in turn. The
  // two-package block is 40 + (2 + 4) + (2 + 6) + 2 + 2 = 58 bytes: the first package has both
  // strings, the second has neither.
  const ArrayCase cases[] = {
      {"one package, name only: 20 + 2 + 10 + 2 = 34 bytes", 1, record + kPresent + Utf16(u"NTLM") + kAbsent, true},
      {"35 bytes: one left over", 1, record + kPresent + Utf16(u"NTLM") + kAbsent + '\0', false},
      {"two packages", 2, record + record + kPresent + Utf16(u"a") + kPresent + Utf16(u"bc") + kAbsent + kAbsent, true},
      {"no packages, nothing", 0, "", true},
      {"no packages, two bytes", 0, kAbsent, false},
      {"tag 2 for a name", 1, record + std::string("\2\0", 2) + Utf16(u"x") + kAbsent, false},
      {"tag 0x100", 1, record + std::string("\0\1", 2) + kAbsent, false},
      {"comment tag missing", 1, record + kPresent + Utf16(u"NTLM"), false},
      {"comment tag cut in half", 1, record + kPresent + Utf16(u"NTLM") + '\0', false},
      {"name without terminator", 1, record + kPresent + std::string("N\0T\0", 4), false},
      {"terminator cut in half", 1, record + kPresent + std::string("N\0\0", 3), false},
      {"3 packages in 50 bytes", 3, std::string(50, '\0'), false},
      {"a count whose records pass 32 bits", 0x10000000u, std::string(40, '\0'), false},
  };
  for (const ArrayCase& c : cases) {
    // Validation may write Name and Comment into the block when pointers are 32 bits wide, so each
    // case works on its own copy.
    std::string block = c.block;
    EXPECT_EQ(
        ValidatePackageInfoArray(c.count, static_cast<DWORD>(block.size()), reinterpret_cast<BYTE*>(block.data())),
        c.valid ? 0u : SSP_E_MALFORMED)
        << c.name;
  }
}

// The records and strings as the caller receives them, and on a 32-bit host
// the very block the service filled.
TEST_F(CompositeArgsTest, AValidatedArrayIsHandedOverAsNativeRecordsWithTheirStrings) {
  std::string wire(40, '\0');
  wire[0] = 0x13, wire[4] = 1, wire[8] = 0x40;   // record 0: capabilities, version, maximum token
  wire[20] = 0x22, wire[24] = 1, wire[26] = 10;  // record 1: capabilities, version, RPC identifier
  // After 40 bytes of records come 12 + 20 for the first package, then an empty tag of 2 and a
  // comment of 6 for the second, 80 bytes in all.
  wire += kPresent + Utf16(u"NTLM") + kPresent + Utf16(u"stand-in") + kAbsent + kPresent + Utf16(u"c");
  // It has to come from the local heap, because the hand-over either passes this very block to the
  // caller or frees it.
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, wire.size()));
  memcpy(block, wire.data(), wire.size());
  const DWORD size = static_cast<DWORD>(wire.size());
  // Must come before the hand-over, which relies on the checked layout. With 32-bit pointers this
  // step also sets the strings' pointers that the caller will see.
  ASSERT_EQ(ValidatePackageInfoArray(2, size, block), 0u);
  const uint64_t before = host::LocalAllocCount();
  PSecPkgInfoW packages = nullptr;
  ASSERT_EQ(HandOverPackageArray(2, size, block, &packages), 0u);
  if (sizeof(void*) == 4) {
    EXPECT_EQ(reinterpret_cast<BYTE*>(packages), block);
    EXPECT_EQ(host::LocalAllocCount(), before);
  } else {
    // The new block is allocated while the old one still exists, since a failed allocation must
    // leave the old one usable. Their addresses therefore differ.
    EXPECT_NE(reinterpret_cast<BYTE*>(packages), block);  // the wire block is gone
    EXPECT_EQ(host::LocalAllocCount(), before + 1);
  }
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
  EXPECT_EQ(packages[0].fCapabilities, 0x13u);
  EXPECT_EQ(packages[0].wVersion, 1);
  EXPECT_EQ(packages[0].cbMaxToken, 0x40u);
  EXPECT_EQ(packages[1].fCapabilities, 0x22u);
  EXPECT_EQ(packages[1].wRPCID, 10);
  EXPECT_EQ(testsupport::AsU16(packages[0].Name), u"NTLM");
  EXPECT_EQ(testsupport::AsU16(packages[0].Comment), u"stand-in");
  // A tag of 0 becomes a null pointer, not an empty string.
  EXPECT_EQ(packages[1].Name, nullptr);
  EXPECT_EQ(testsupport::AsU16(packages[1].Comment), u"c");
  // Every string lies inside the one block, after the records.
  BYTE* start = reinterpret_cast<BYTE*>(packages);
  // The string part keeps its wire size, 80 - 40 = 40 bytes with the tags included. With 64-bit
  // pointers the block thus ends at 2 x 32 + 40 = 104.
  BYTE* end = start + 2 * sizeof(SecPkgInfoW) + (wire.size() - 40);
  for (const void* p : {static_cast<const void*>(packages[0].Name), static_cast<const void*>(packages[0].Comment),
                        static_cast<const void*>(packages[1].Comment)}) {
    EXPECT_GE(static_cast<const BYTE*>(p), start + 2 * sizeof(SecPkgInfoW));
    EXPECT_LT(static_cast<const BYTE*>(p), end);
  }
  LocalFree(packages);
  EXPECT_EQ(host::LiveLocalBlocks(), 0u);
}

TEST_F(CompositeArgsTest, AHandOverThatCannotAllocateLeavesTheBlockToTheCaller) {
  if (sizeof(void*) == 4) GTEST_SKIP() << "with 32-bit pointers the block itself is handed over";
  std::string wire = std::string(20, '\0') + kPresent + Utf16(u"NTLM") + kAbsent;
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, wire.size()));
  memcpy(block, wire.data(), wire.size());
  ASSERT_EQ(ValidatePackageInfoArray(1, static_cast<DWORD>(wire.size()), block), 0u);
  PSecPkgInfoW packages = nullptr;
  // Armed after the wire block is allocated, so it strikes the native copy.
  host::FailAllocation(1);
  EXPECT_EQ(HandOverPackageArray(1, static_cast<DWORD>(wire.size()), block, &packages), SEC_E_INSUFFICIENT_MEMORY);
  EXPECT_EQ(packages, nullptr);
  // The one live block is the wire block. The caller still owns it after the failure and frees it
  // below.
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
  LocalFree(block);
}

// ------------------------------------------------- authentication identity

TEST(AuthIdentity, LengthsFollowTheFlagsAndNullStringsStayEmpty) {
  // A present string counts its terminator: 4 characters give 4 + 1 = 5 bytes when narrow and (4 +
  // 1) x 2 = 10 when wide. For 0x80000000 wide characters the result would be 0x100000002, which
  // cut to 32 bits is a harmless-looking 2; saturating keeps it too large to be accepted.
  struct Case {
    const char* name;
    ULONG flags;
    bool userPresent;
    ULONG userLength;
    DWORD expectedUser;
  };
  const Case cases[] = {
      {"narrow, 4 characters", SEC_WINNT_AUTH_IDENTITY_ANSI, true, 4, 5},
      {"wide, 4 characters", SEC_WINNT_AUTH_IDENTITY_UNICODE, true, 4, 10},
      {"flags 0 is wide", 0, true, 4, 10},
      {"other bits with bit 0 set are narrow", 0x7Fu, true, 0, 1},
      {"a null user keeps length 0 whatever its length says", SEC_WINNT_AUTH_IDENTITY_UNICODE, false, 12, 0},
      {"a wide length past 32 bits saturates", 0, true, 0x80000000u, 0xFFFFFFFFu},
  };
  static WCHAR user[] = TEXT("user");
  static WCHAR password[] = TEXT("pw");
  for (const Case& c : cases) {
    // The domain is null but claims length 3, so each case also checks that a missing string drops
    // its length. The password's 2 characters become 3 or 6 bytes, depending on bit 0 of the
    // flags.
    SEC_WINNT_AUTH_IDENTITY_W id = {c.userPresent ? user : nullptr, c.userLength, nullptr, 3, password, 2, c.flags};
    AuthIdentityFields fields;
    memset(&fields, 0xEE, sizeof fields);
    EXPECT_EQ(FlattenAuthIdentity(&id, &fields), 0u) << c.name;
    // The pointer is passed on as it is, in the narrow cases too; bit 0 changes only how the
    // length is computed.
    EXPECT_EQ(fields.user.ptr, c.userPresent ? user : nullptr) << c.name;
    EXPECT_EQ(fields.user.length, c.expectedUser) << c.name;
    EXPECT_EQ(fields.domain.ptr, nullptr) << c.name;
    EXPECT_EQ(fields.domain.length, 0u) << c.name;
    EXPECT_EQ(fields.password.length, (c.flags & 1) ? 3u : 6u) << c.name;
    EXPECT_EQ(fields.flags.value, c.flags) << c.name;
  }
  AuthIdentityFields fields;
  memset(&fields, 0xEE, sizeof fields);
  // No identity at all also fills the fields with zeros, so a caller can send them without a test
  // of its own.
  EXPECT_EQ(FlattenAuthIdentity(nullptr, &fields), 0u);
  EXPECT_EQ(fields.user.ptr, nullptr);
  EXPECT_EQ(fields.password.length, 0u);
  EXPECT_EQ(fields.flags.value, 0u);
}

}  // namespace
