// The text of a key (addresses, never key bytes), the static data type of the key interface, and the reflection unit's
// lazily made reference type of constant keys over it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zelvo/cryptography_key.h"
#include "zelvo/datatype.h"
#include "zelvo/module.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Utf8;

namespace
{

const UChar BYTES[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                         0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};

// Lower-case digits without padding or prefix; the caller writes the 0x. A 64-bit address needs at
// most 16 digits and the terminator, well within the 32 characters.
std::string Hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(reinterpret_cast<UIntPtr>(address)));
    return text;
}

TEST(CryptoKeyText, TheTextShowsAddressesNeverBytes)
{
    CryptoKey key = CryptoKey::Create(Id::FromLiteral("aes"), 128, BYTES, 128, nullptr, 0, 5, CryptoKeyCallback());
    ASSERT_TRUE(key);
    // The address of the first buffer differs from run to run, so the expected text is put
    // together from the live key. The second key has no bits and therefore no buffer, which shows
    // as 0x0.
    const std::string expected = "Type: aes, Block Size: 128 bits, Key1: 0x" + Hex(key.GetKey1()) +
                                 " (128 bits), Key2: 0x0 (0 bits), Flags: 0x5";
    const std::string text = Utf8(key.ToString());
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find("a1b2"), std::string::npos);
    EXPECT_EQ(text.find("A1B2"), std::string::npos);
}

TEST(CryptoKeyType, TheStaticTypeAndTheLazyReferenceTypeOfConstantKeys)
{
    EXPECT_STREQ(CryptoKeyType()->_id.GetText(), "net.zelvo.interface.cryptokey");
    const DataTypeImpl* found = nullptr;
    // Walks the module's list of lazy records and asks for each one's type through Get. Records
    // that yield no type are skipped, and if several ids contain the word, the last one in the
    // list is kept.
    for (LazyDataTypeRecord* record = g_kernelModule._lazyDataTypeHead; record;
         record = LazyDataTypeRecord::Next(*record))
    {
        const DataType& type = LazyDataTypeRecord::Get(*record);
        if (type && std::string(type.GetPointer()->_id.GetText()).find("cryptokey") != std::string::npos)
            found = type.GetPointer();
    }
    ASSERT_NE(found, nullptr) << "the reference type resolved";
    // The id alone would not prove what kind of type it is, so the value kind is checked as well.
    EXPECT_TRUE(HasAny(found->_valueKind, VALUEKIND::STRONG_REFERENCE)) << found->_id.GetText();
    EXPECT_EQ(std::string(found->_id.GetText()), "net.zelvo.interface.cryptokey-cR")
        << "a strong reference over the constant interface";
}

} // namespace
