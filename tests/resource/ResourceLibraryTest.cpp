// The resource library variants as built into <build>/bin, read through the
// agent's loader: every number the agent uses, the printf formats, menu 101,
// the icons and the version note of each file.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/foundation/CResourceLibrary.h"
#include "platform/text.h"
#include "platform/version_info.h"

namespace {

using Kind = CResourceLibrary::MenuItem::Kind;

const std::string kBin = QUORLANE_BIN_DIR;

struct Variant {
  const char* file;
  const char* language;  // version note language block
};

// gtest prints the parameter in test names and failures.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.file; }

// Resource.so carries the same language block as the English variant, so both are exempt from the
// check that texts are translated.
const Variant kVariants[] = {
    {"Resource.so", "080904e4"},
    {"Resource_EN.so", "080904e4"},
    {"Resource_ES.so", "000a04e4"},
    {"Resource_IT.so", "001004e4"},
};

// Every numbered text the agent uses, with the printf conversions its caller
// passes to it (space separated, in order; "" for a plain text).
struct UsedText {
  // The conversions are compared as one string with the result of Conversions, order included,
  // because printf arguments are matched by position. A translation that swaps "%s" and "%d" would
  // read the wrong arguments.
  unsigned id;
  const char* conversions;
};

// The numbers skipped between 1001 and 1051, namely 1046, 1048 and 1050, are listed as missing
// below. A text that comes into use has to move from there to this table.
const UsedText kUsedTexts[] = {
    {1001, ""},        {1002, ""},
    {1003, "s s s s"},      {1004, "s s s s"},
    {1005, ""},        {1006, ""},
    {1007, ""},             {1008, ""},
    {1009, ""},             {1010, ""},
    {1011, ""},        {1012, ""},
    {1013, ""},        {1014, ""},
    {1015, "s"},       {1016, ""},
    {1017, ""},        {1018, ""},
    {1019, "d d"},          {1020, "s s"},
    {1021, ""},             {1022, ""},
    {1023, ""},             {1024, ""},
    {1025, ""},        {1026, ""},
    {1027, ""},             {1028, ""},
    {1029, ""},             {1030, ""},
    {1031, ""},             {1032, ""},
    {1033, ""},             {1034, ""},
    {1035, ""},             {1036, ""},
    {1037, ""},             {1038, ""},
    {1039, ""},             {1040, ""},
    {1041, "d"},       {1042, "d"},
    {1043, "d"},       {1044, "d"},
    {1045, "d d"},          {1047, ""},
    {1049, "d"},       {1051, ""},
    {1200, "s"},       {1201, "s"},
    {1202, "s"},       {1203, "s s"},
    {1204, ""},       {1205, ""},
    {1206, ""},       {1207, ""},
    {1208, ""},       {1209, ""},
    {1210, ""},       {1211, ""},
    {1212, ""},       {1213, ""},
    {1214, ""},       {1215, ""},
    {1216, ""},       {1217, ""},
    {1218, ""},       {1219, ""},
    {1220, ""},       {1221, ""},
    {1222, ""},       {1223, ""},
    {1224, ""},       {1225, ""},
    {1226, ""},       {1227, ""},
    {1228, ""},       {1229, ""},
    {1230, ""},       {1231, ""},
    {1232, ""},       {1233, ""},
    {1234, ""},       {1235, ""},
    {1236, ""},       {1237, ""},
    {1238, ""},       {1239, ""},
    {1240, ""},       {1241, ""},
    {1242, ""},       {1243, ""},
    {1244, ""},
};

// Numbers nothing uses: their texts are missing (empty).
const unsigned kMissingTexts[] = {0, 1000, 1046, 1048, 1050, 57344, 0xFFFFFFFFu};

// The command ids of menu 101's first submenu.
const std::set<unsigned> kTrayCommands = {8,     32773, 32776, 32779, 32783, 32785, 32787, 32788,
                                          32789, 32790, 32791, 40001, 40002, 40004, 57664};

// The icon test compares the first two entries with each other, so both must stay here.
const unsigned kIcons[] = {CResourceLibrary::kIconActive, CResourceLibrary::kIconInactive};

std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The printf conversions of a format, space separated ("s d", "ld", "*"
// for a width or precision taken from the arguments, "?" for a broken one).
std::string Conversions(const std::u16string& format) {
  // Walks the format once: at each "%" it passes flags, width, precision and length in the order
  // printf defines, then records the conversion letter. Each step checks the end of the text
  // first, so a format that stops midway falls through to "?".
  std::string out;
  auto add = [&out](const std::string& c) { out += (out.empty() ? "" : " ") + c; };
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') continue;
    // Steps past the first "%"; a second one directly after it is a literal percent sign and takes
    // no argument.
    if (++i < format.size() && format[i] == u'%') continue;
    while (i < format.size() && std::u16string_view(u"-+ #0'").find(format[i]) != std::u16string_view::npos) ++i;
    // Used for both width and precision. A star gets an entry of its own because it consumes an
    // int argument: "%*d" gives "* d". Plain digits consume nothing and are skipped.
    auto number = [&] {
      if (i < format.size() && format[i] == u'*') {
        add("*");
        ++i;
      }
      while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') ++i;
    };
    number();
    if (i < format.size() && format[i] == u'.') {
      ++i;
      number();
    }
    // The length letters are kept in the result because they change the size of the argument read:
    // "%ld" gives "ld", which does not equal "d".
    std::string spec;
    while (i < format.size() && std::u16string_view(u"hlLqjzt").find(format[i]) != std::u16string_view::npos) {
      spec += static_cast<char>(format[i++]);
    }
    if (i < format.size() && std::u16string_view(u"diouxXeEfFgGaAcspn").find(format[i]) != std::u16string_view::npos) {
      // i stays on the conversion letter, and the loop's own increment moves past it.
      add(spec + static_cast<char>(format[i]));
    } else {
      add("?");
    }
  }
  return out;
}

TEST(ResourceFormat, ConversionsParser) {
  EXPECT_EQ(Conversions(u"plain 100%% sure"), "");
  EXPECT_EQ(Conversions(u"%s\n%s at %s"), "s s s");
  // The digits in "%2.2f" and the flag and width in "%-5d" leave no trace, while the star in "%*d"
  // adds an entry before its "d".
  EXPECT_EQ(Conversions(u"%2.2f %-5d %ld %*d"), "f d ld * d");
  EXPECT_EQ(Conversions(u"broken %"), "?");
  EXPECT_EQ(Conversions(u"%y"), "?");
}

// PNG structure: signature, IHDR first with the size, every chunk's CRC, IEND last.
uint32_t Crc32(const unsigned char* data, size_t size, uint32_t crc = 0xFFFFFFFFu) {
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from zero gives all ones when it is set and zero otherwise, so the
    // polynomial is applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // Returned without the final inversion that PNG requires; the caller applies it.
  return crc;
}

uint32_t BigEndian(const unsigned char* p) {
  // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more shifted by
  // 24 would not fit. The bytes 00 00 00 20 give 32.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

::testing::AssertionResult IsPng(const std::vector<unsigned char>& png, unsigned width, unsigned height) {
  static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin())) {
    return ::testing::AssertionFailure() << "no PNG signature";
  }
  size_t pos = 8;
  std::string first, last;
  bool hasData = false;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes have to
  // remain even for an empty one.
  while (pos + 12 <= png.size()) {
    const uint32_t length = BigEndian(&png[pos]);
    // The loop condition keeps this subtraction from going below zero. Comparing this way round
    // also avoids adding to a length read from the file, which may be as large as 0xFFFFFFFF.
    if (length > png.size() - pos - 12) return ::testing::AssertionFailure() << "chunk overruns the file";
    const std::string type(png.begin() + pos + 4, png.begin() + pos + 8);
    // The CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the 4 extra bytes.
    const uint32_t crc = Crc32(&png[pos + 4], length + 4) ^ 0xFFFFFFFFu;
    if (crc != BigEndian(&png[pos + 8 + length])) return ::testing::AssertionFailure() << "bad CRC in " << type;
    if (first.empty()) {
      first = type;
      if (type != "IHDR" || length != 13) return ::testing::AssertionFailure() << "IHDR is not first";
      // The IHDR data starts with the width and the height, 4 bytes each, right after the 8 bytes
      // of length and type.
      const unsigned w = BigEndian(&png[pos + 8]), h = BigEndian(&png[pos + 12]);
      if (w != width || h != height) {
        return ::testing::AssertionFailure() << "IHDR says " << w << "x" << h << ", table says " << width << "x"
                                             << height;
      }
    }
    hasData = hasData || type == "IDAT";
    last = type;
    // The IHDR chunk with its 13 bytes moves pos from 8 to 33.
    pos += 12 + length;
  }
  // The loop also ends when fewer than 12 bytes are left, so a short tail after the last chunk
  // shows up as pos differing from the size.
  if (pos != png.size() || last != "IEND" || !hasData) {
    return ::testing::AssertionFailure() << "no IDAT, or IEND is not the end of the file";
  }
  return ::testing::AssertionSuccess();
}

// Loads a variant for the duration of a test.
class VariantTest : public ::testing::TestWithParam<Variant> {
 protected:
  // A failed ASSERT in SetUp keeps gtest from running the test body, so the tests can count on a
  // loaded library. The loader holds one library for the whole process, which is why TearDown
  // unloads it.
  void SetUp() override {
    path_ = kBin + "/" + GetParam().file;
    ASSERT_TRUE(CResourceLibrary::Load(path_)) << CResourceLibrary::LastError();
  }
  void TearDown() override { CResourceLibrary::Unload(); }

  std::string path_;
};

TEST_P(VariantTest, Loads) {
  EXPECT_TRUE(CResourceLibrary::IsLoaded());
  EXPECT_EQ(CResourceLibrary::LoadedPath(), path_);
}

TEST_P(VariantTest, EveryUsedTextIsPresentWithItsFormat) {
  for (const UsedText& used : kUsedTexts) {
    SCOPED_TRACE("text " + std::to_string(used.id));
    const std::u16string text = CResourceLibrary::LoadString(used.id);
    EXPECT_FALSE(text.empty());
    EXPECT_LT(text.size(), CResourceLibrary::kMaxTextLength);  // not cut
    EXPECT_EQ(Conversions(text), used.conversions) << Narrow(text);
    // "|" separates the fields of "SHOW_BALLOON" and "SHOW_MSG".
    EXPECT_EQ(text.find(u'|'), std::u16string::npos) << Narrow(text);
  }
  // The status balloon appends 1027 or 1028 directly to 1026.
  EXPECT_EQ(CResourceLibrary::LoadString(1026).back(), u' ');
  // The tooltip starts with the product title.
  EXPECT_EQ(CResourceLibrary::LoadString(1006), u"Quorlane Agent");
}

// Texts a translation may keep as in English: names and unit symbols (the
// product title, "Ping", "Traceroute", the unit formats, the label format, the
// axis unit, and the download and upload words Italian keeps).
const std::set<unsigned> kMayStayEnglish = {1006, 1030, 1047, 1200, 1201, 1202, 1203, 1226, 1231, 1232, 1233};

TEST_P(VariantTest, FormatsAgreeWithEnglish) {
  // The variant's texts are all fetched before the English library is loaded, because Load
  // replaces the one the loader holds.
  std::map<unsigned, std::u16string> own;
  for (const UsedText& used : kUsedTexts) own[used.id] = CResourceLibrary::LoadString(used.id);
  ASSERT_TRUE(CResourceLibrary::Load(kBin + "/Resource_EN.so"));
  for (const UsedText& used : kUsedTexts) {
    const std::u16string english = CResourceLibrary::LoadString(used.id);
    EXPECT_EQ(Conversions(own[used.id]), Conversions(english)) << "text " << used.id;
    // For a translated variant, a text equal to the English one counts as forgotten unless its
    // number is in the list above.
    if (std::string(GetParam().language) != "080904e4" && !kMayStayEnglish.count(used.id)) {
      EXPECT_NE(own[used.id], english) << "text " << used.id << " is not translated";
    }
  }
}

TEST_P(VariantTest, MissingNumbersGiveEmptyTexts) {
  for (unsigned id : kMissingTexts) EXPECT_TRUE(CResourceLibrary::LoadString(id).empty()) << id;
}

TEST_P(VariantTest, TrayMenuHasEveryCommand) {
  CResourceLibrary::Menu menu = CResourceLibrary::LoadMenu(CResourceLibrary::kTrayMenu);
  ASSERT_FALSE(menu.IsEmpty());
  ASSERT_EQ(menu.items.front().kind, Kind::Popup);
  // tray refers into menu.items and is no copy, as the next check confirms. RemoveCommand below
  // changes the menu, so it has to come after the last use of tray.
  const CResourceLibrary::MenuItem& tray = *menu.FirstSubmenu();
  ASSERT_EQ(&tray, &menu.items.front());

  std::vector<unsigned> ids = menu.CommandIds();
  // The set hides repeated ids, so the count is compared separately: 15 ids are expected in both.
  EXPECT_EQ(std::set<unsigned>(ids.begin(), ids.end()), kTrayCommands);
  EXPECT_EQ(ids.size(), kTrayCommands.size()) << "a command id appears twice";

  std::set<std::u16string> labels;
  for (size_t i = 0; i < tray.items.size(); ++i) {
    const CResourceLibrary::MenuItem& item = tray.items[i];
    if (item.kind == Kind::Separator) {
      // Never first, last or doubled.
      EXPECT_TRUE(i > 0 && i + 1 < tray.items.size() && tray.items[i + 1].kind != Kind::Separator) << i;
      continue;
    }
    EXPECT_FALSE(item.text.empty()) << item.id;
    // insert reports false when the label is already in the set.
    EXPECT_TRUE(labels.insert(item.text).second) << "label used twice: " << Narrow(item.text);
  }
  // The first item is the default item: test now, labelled like text 1002.
  ASSERT_FALSE(tray.items.empty());
  EXPECT_EQ(tray.items.front().id, 32773u);
  EXPECT_EQ(tray.items.front().text, CResourceLibrary::LoadString(1002));

  // The tray deletes 32776 at creation.
  EXPECT_TRUE(menu.RemoveCommand(32776));
  EXPECT_EQ(menu.FindCommand(32776), nullptr);
  // Removing one command must leave the others alone; 8 stands in for them.
  EXPECT_NE(menu.FindCommand(8), nullptr);

  // The numbers on either side of 101 must give an empty menu, not the nearest one.
  EXPECT_TRUE(CResourceLibrary::LoadMenu(100).IsEmpty());
  EXPECT_TRUE(CResourceLibrary::LoadMenu(102).IsEmpty());
}

TEST_P(VariantTest, IconsAreValidPngs) {
  std::vector<std::vector<unsigned char>> largest;
  for (unsigned id : kIcons) {
    SCOPED_TRACE("icon " + std::to_string(id));
    const std::vector<CResourceLibrary::IconImage> images = CResourceLibrary::LoadIconImages(id);
    ASSERT_FALSE(images.empty());
    std::set<unsigned> sizes;
    for (const auto& image : images) {
      // Compares the size the library states for the image with the one written inside the PNG
      // itself.
      EXPECT_TRUE(IsPng(image.png, image.width, image.height));
      EXPECT_EQ(image.width, image.height);
      sizes.insert(image.width);
    }
    EXPECT_TRUE(sizes.count(16) && sizes.count(32));
    // There is no image of size 20, so the request is answered with the 32 one. Adding an icon
    // size from 20 to 31 would make this check fail.
    EXPECT_EQ(CResourceLibrary::LoadIcon(id, 32), CResourceLibrary::LoadIcon(id, 20));  // next larger
    EXPECT_TRUE(IsPng(CResourceLibrary::LoadIcon(id, 32), 32, 32));
    // No image reaches 1000, so the largest is returned. The set is ordered, which makes its last
    // element that size.
    EXPECT_TRUE(IsPng(CResourceLibrary::LoadIcon(id, 1000), *sizes.rbegin(), *sizes.rbegin()));  // largest
    largest.push_back(CResourceLibrary::LoadIcon(id));
    // Leaving out the size also selects the largest image.
    EXPECT_EQ(largest.back(), CResourceLibrary::LoadIcon(id, 1000));
  }
  EXPECT_NE(largest[0], largest[1]) << "active and inactive icons must differ";
  EXPECT_TRUE(CResourceLibrary::LoadIcon(170).empty());
  EXPECT_TRUE(CResourceLibrary::LoadIconImages(0).empty());
}

TEST_P(VariantTest, VersionNoteNamesItsLanguage) {
  platform::VersionNote note;
  ASSERT_TRUE(platform::ReadVersionNote(path_, &note));
  EXPECT_EQ(note.language, GetParam().language);
  EXPECT_FALSE(note.fileVersion.empty());
  EXPECT_EQ(note.fields["ProductName"], "Quorlane Agent");
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // the part from the dot on is cut: "Resource_EN.so" becomes
                           // "Resource_EN".
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

// The loader without a usable library.
class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override { CResourceLibrary::Unload(); }
};

TEST_F(LoaderTest, NothingLoadedGivesEmptyResults) {
  // Also shows that Unload may be called with nothing loaded; TearDown then calls it once more.
  CResourceLibrary::Unload();
  EXPECT_FALSE(CResourceLibrary::IsLoaded());
  EXPECT_TRUE(CResourceLibrary::LoadedPath().empty());
  EXPECT_TRUE(CResourceLibrary::LoadString(1006).empty());
  EXPECT_TRUE(CResourceLibrary::LoadMenu(101).IsEmpty());
  EXPECT_TRUE(CResourceLibrary::LoadIcon(169).empty());
}

TEST_F(LoaderTest, DefaultPathIsTheProgramFolder) {
  // The test executable lives in <build>/bin, beside the libraries.
  namespace fs = std::filesystem;
  // Both sides are normalised because the same folder may be spelled with links or ".." in one of
  // them.
  EXPECT_EQ(fs::weakly_canonical(CResourceLibrary::DefaultPath()), fs::weakly_canonical(kBin + "/Resource.so"));
  ASSERT_TRUE(CResourceLibrary::Load()) << CResourceLibrary::LastError();
  EXPECT_EQ(CResourceLibrary::LoadString(1002), u"Test now");
}

TEST_F(LoaderTest, FailedLoadKeepsTheLoadedLibrary) {
  const std::string spanish = kBin + "/Resource_ES.so";
  ASSERT_TRUE(CResourceLibrary::Load(spanish));

  // A file that is not there, a file that is not a shared object, and a
  // shared object without the resource interface (the C library).
  const std::string notElf = kBin + "/resource_test_not_elf.so";
  std::ofstream(notElf) << "not a shared object\n";
  Dl_info info{};
  // Looks up the file that contains dladdr itself, which yields a real shared object without
  // writing a system path into the test.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&::dladdr), &info), 0);
  for (const std::string& bad : {kBin + "/Resource_XX.so", notElf, std::string(info.dli_fname)}) {
    // After each failure both the path and a Spanish text are checked, so a loader that kept the
    // path but dropped the library would be noticed.
    EXPECT_FALSE(CResourceLibrary::Load(bad)) << bad;
    EXPECT_FALSE(CResourceLibrary::LastError().empty()) << bad;
    EXPECT_EQ(CResourceLibrary::LoadedPath(), spanish);
    EXPECT_EQ(CResourceLibrary::LoadString(1002), u"Probar ahora");
  }
  std::remove(notElf.c_str());

  CResourceLibrary::Unload();
  // The same failing load, now with nothing to fall back on, must leave the loader empty.
  EXPECT_FALSE(CResourceLibrary::Load(kBin + "/Resource_XX.so"));
  EXPECT_FALSE(CResourceLibrary::IsLoaded());
}

TEST_F(LoaderTest, ReloadingTheSameFileKeepsItLoaded) {
  const std::string italian = kBin + "/Resource_IT.so";
  ASSERT_TRUE(CResourceLibrary::Load(italian));
  // The second load replaces a library with itself; the text read afterwards shows that letting go
  // of the old one did not take the new one along.
  ASSERT_TRUE(CResourceLibrary::Load(italian));
  EXPECT_EQ(CResourceLibrary::LoadString(1002), u"Esegui test ora");
}

TEST_F(LoaderTest, ReadersRunWhileTheLibraryIsSwapped) {
  // Text 1006 is the product title in every language.
  ASSERT_TRUE(CResourceLibrary::Load(kBin + "/Resource_EN.so"));
  std::atomic<bool> stop{false};
  // Readers count their mismatches, and the main thread checks the sum once they have ended. Both
  // values they compare, the title and the number of tray commands, are the same in either
  // language, so a swap between two reads is no error.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (CResourceLibrary::LoadString(1006) != u"Quorlane Agent") ++wrong;
        if (CResourceLibrary::LoadMenu(101).CommandIds().size() != kTrayCommands.size()) ++wrong;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Even rounds load Italian and odd ones English, so each load replaces a different library
    // from the one in use.
    ASSERT_TRUE(CResourceLibrary::Load(kBin + (i % 2 ? "/Resource_EN.so" : "/Resource_IT.so")));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
