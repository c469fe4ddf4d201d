// The ASIO driver's class id is written twice in its one header: as the
// record COM compares and as the text the registry and the product table
// carry. Both spell the same id.
#include <gtest/gtest.h>

#include <string>

#include "objbase.h"
#include "shared/asio_class_id.h"

namespace {

TEST(AsioClassId, TextAndRecordNameTheSameClass) {
    std::u16string text;
    for (const char* c = NixoraK4AsioClassIdText; *c; ++c) text += char16_t(*c);
    CLSID parsed{};
    ASSERT_EQ(CLSIDFromString(text.c_str(), &parsed), S_OK) << NixoraK4AsioClassIdText;
    EXPECT_TRUE(parsed == CLSID_NixoraK4Asio) << NixoraK4AsioClassIdText;
}

}  // namespace
