// hasBinExtension in the locales where a case conversion of the C library would fold more
// than A to Z: a UTF-8 locale folds U+0130 (capital I with dot above) to 'i', a Turkish one
// folds 'I' to the dotless U+0131. The name test must give the same answer in each.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "kalvex.h"

namespace {

enum class Locale { Utf8, Turkish };

// Names of each locale on this system, tried in order.
std::vector<const char*> localeNames(Locale locale) {
#if defined(_WIN32)
    if (locale == Locale::Turkish) {
        return {"tr-TR", "Turkish_Turkey.1254", "Turkish"};
    }
    return {".UTF-8", "en-US.UTF-8", ".65001"};
#else
    if (locale == Locale::Turkish) {
        return {"tr_TR.UTF-8", "tr_TR.utf8"};
    }
    return {"C.UTF-8", "C.utf8", "en_US.UTF-8"};
#endif
}

struct NameCase {
    const char* name;
    Locale locale;
    const wchar_t* fileName;
    int expected;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

const NameCase kNames[] = {
    {"DottedCapitalIUtf8", Locale::Utf8, L"x.b\u0130n", 0},
    {"UpperWithDottedCapitalIUtf8", Locale::Utf8, L"x.B\u0130N", 0},
    {"DottedCapitalITurkish", Locale::Turkish, L"x.b\u0130n", 0},
    {"DotlessSmallITurkish", Locale::Turkish, L"x.b\u0131n", 0},
    {"UpperCaseTurkish", Locale::Turkish, L"IMAGE.BIN", 1},
    {"MixedCaseTurkish", Locale::Turkish, L"x.bIn", 1},
    {"UpperCaseUtf8", Locale::Utf8, L"IMAGE.BIN", 1},
    {"FullwidthLettersUtf8", Locale::Utf8, L"x.\uFF42\uFF49\uFF4E", 0},
};

class NameTest : public ::testing::TestWithParam<NameCase> {
  protected:
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_P(NameTest, OnlyAToZAreFolded) {
    const NameCase& c = GetParam();
    const char* pSet = nullptr;
    for (const char* pName : localeNames(c.locale)) {
        pSet = setlocale(LC_ALL, pName);
        if (pSet != nullptr) {
            break;
        }
    }
#if defined(_WIN32)
    if (pSet == nullptr) {
        GTEST_SKIP() << "the C runtime has none of the locale names";
    }
#else
    ASSERT_NE(pSet, nullptr) << "the locale is not installed (locales-all)";
#endif
    EXPECT_EQ(hasBinExtension(c.fileName), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Locales, NameTest, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
