/*
 * Builds container images from a line-based text description and prints a report on images that
 * already exist. For building, BuildImage passes the text to ParseDescription, which fills nested
 * specs, and BuildCab then turns these into bytes through EntryBytes, BuildBin and SectionBytes.
 * Values left out are computed during the build, while values given explicitly are written as they
 * stand, so an image with deliberately inconsistent sizes, offsets or checksums can be made.
 * Errors in the description travel as ParseError up to BuildImage, which turns them into text.
 * DescribeImage works the other way and shares no state with the builder: it parses raw bytes,
 * lists what it finds and returns the result of CheckStoredImage.
 */
#include "tools/ImageDescription.h"

#include "protocol/MsgBuffer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

namespace ImageTool {
namespace {

// ------------------------------------------------------------------ generator

// splitmix64: small, fast, and fully determined by its seed.
class CGenerator {
public:
    explicit CGenerator(std::uint64_t seed) : state(seed) {}
    // The state advances by an odd constant, so it passes through all 2^64 values before
    // repeating; the shifts and multiplications then scramble a copy of it. Unsigned wrap-around
    // is part of the algorithm. Changing a constant changes the bytes of every image built from
    // random data.
    std::uint64_t Next()
    {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state;
};

// --------------------------------------------------------------- description

struct SectionSpec {
    // Kept so that BuildBin can still name the line when it finds an error after parsing has
    // ended.
    int line = 0;
    std::uint8_t tag[4] = {'D', 'A', 'T', 'A'};
    // The flags ending in Set tell a value the description gave from a default, so that an
    // explicit 0 is honoured and not replaced by a computed value.
    bool offsetSet = false;
    std::uint32_t offset = 0;
    bool sizeSet = false;
    // The unpacked size, written to the table as it is. The number of bytes stored in the file is
    // packedSize when that is not zero, and size otherwise.
    std::uint32_t size = 0;
    std::uint32_t address = 0;
    std::uint32_t packedSize = 0;
    bool checksumSet = false;
    std::uint32_t checksum = 0;
    bool packedChecksumSet = false;
    std::uint32_t packedChecksum = 0;
    // None reserves a range in the table without producing bytes: later automatic offsets move
    // past it, but the file is not extended to cover it.
    enum class Data { Random, Fill, Text, None } data = Data::Random;
    // ParseSection replaces this with the section's index plus 1, so that sections without seed=
    // still differ from one another.
    std::uint64_t seed = 1;
    bool sumSet = false;
    std::uint64_t sum = 0;
    std::uint8_t fill = 0;
    std::string text;
    std::uint8_t reserved[CBinSection::ReservedSize] = {};
};

// The content of a 'bin' line and of the 'section' lines after it. BuildBin derives the checksum,
// count and size from the sections when their flags are not set.
struct BinSpec {
    int line = 0;
    std::uint16_t version = 0;
    std::uint8_t formatVersion = 1;
    std::uint8_t reservedByte = 0;
    std::uint16_t build = 0;
    bool checksumSet = false;
    std::uint16_t checksum = 0;
    bool targetSet = false;
    // The headerChecksum the finished header must require. BuildBin reaches it by choosing filler
    // bytes, not by writing a wrong checksum.
    std::uint16_t target = 0;
    bool countSet = false;
    // Overrides the number in the header alone; the table still receives the sections that were
    // described.
    std::uint8_t count = 0;
    bool reservedSet = false;
    std::uint8_t reserved[CBinFile::ReservedSize] = {};
    bool sizeSet = false;
    // May be smaller than the header, which gives a truncated BIN-file.
    std::uint32_t size = 0;
    std::vector<SectionSpec> sections;
};

// An entry filled with plain bytes: one repeated value when fillSet, otherwise generated from the
// seed, with a chosen total when sumSet.
struct BytesSpec {
    int line = 0;
    std::uint32_t size = 0;
    std::uint64_t seed = 1;
    bool sumSet = false;
    std::uint64_t sum = 0;
    bool fillSet = false;
    std::uint8_t fill = 0;
};

struct EntrySpec {
    int line = 0;
    bool present = false;
    bool offsetSet = false;
    std::uint32_t offset = 0;
    bool sizeSet = false;
    // Goes into the entry table only. The content keeps its own length, so the table can claim
    // more or less than is really there.
    std::uint32_t size = 0;
    enum class Content { None, Bin, Bytes } content = Content::None;
    BinSpec bin;
    BytesSpec bytes;
};

// The whole container. Its entries sit at their table index, while their placement in the file
// follows the order of description.
struct CabSpec {
    bool sizeSet = false;
    std::uint32_t size = 0;
    std::uint8_t fill = 0;
    EntrySpec entries[CCabFile::EntryCount];
    // BuildCab places and copies in this order, so where two entries overlap, the one described
    // later wins.
    std::vector<unsigned> order; // entries in the order they were described
};

struct ParseError {
    int line;
    std::string text;
};

// One line: a keyword, an optional bare argument (the entry index) and
// key=value pairs. Values may be double-quoted to hold spaces or '#'.
class CLine {
public:
    CLine(int number, std::string keyword) : number(number), keyword(std::move(keyword)) {}

    int number;
    std::string keyword;
    std::vector<std::string> bare;
    // Keys leave this map as they are read, so what remains at the end is what no reader knew.
    std::map<std::string, std::string> values;

    // Removes the key when it is found, which is what lets Finish recognise leftovers. When the
    // key is absent, value keeps its content, so callers can preset a default.
    bool Take(const std::string& key, std::string& value)
    {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        value = it->second;
        values.erase(it);
        return true;
    }

    // Reads an unsigned number (decimal, or hexadecimal with 0x) no larger
    // than `max`; "auto" leaves the value unset.
    bool TakeNumber(const std::string& key, std::uint64_t max, std::uint64_t& value)
    {
        // The key is consumed even when its text is "auto", so Finish does not report it, and the
        // caller sees the same result as for a key that was left out.
        std::string text;
        if (!Take(key, text) || text == "auto")
            return false;
        value = ParseNumber(key, text, max);
        return true;
    }

    // Takes the limit from the field's own type: ~T{0} is widened to int for small types, and
    // casting back to T gives 255 for an 8-bit field and 65535 for a 16-bit one. The field keeps
    // its default when this returns false.
    template <typename T> bool TakeField(const std::string& key, T& field)
    {
        std::uint64_t value = 0;
        if (!TakeNumber(key, static_cast<std::uint64_t>(static_cast<T>(~T{0})), value))
            return false;
        field = static_cast<T>(value);
        return true;
    }

    // Demands the exact number of digits, so a short value is refused and never padded. With count
    // 4, "44415441" becomes the bytes 0x44 0x41 0x54 0x41. The flag is left alone when the key is
    // absent.
    void TakeHex(const std::string& key, std::uint8_t* bytes, std::size_t count, bool* set = nullptr)
    {
        std::string text;
        if (!Take(key, text))
            return;
        if (text.size() != count * 2)
            Fail(key + " needs exactly " + std::to_string(count) + " bytes as " + std::to_string(count * 2) +
                 " hexadecimal digits");
        for (std::size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<std::uint8_t>(HexDigit(key, text[2 * i]) * 16 + HexDigit(key, text[2 * i + 1]));
        if (set)
            *set = true;
    }

    // Must run after the last Take of a line, since a key not yet read would be reported as
    // unknown. Bare arguments are not covered here; ParseDescription checks those.
    void Finish() const
    {
        if (!values.empty())
            Fail("unknown key '" + values.begin()->first + "' for '" + keyword + "'");
    }

    [[noreturn]] void Fail(const std::string& text) const { throw ParseError{number, text}; }

private:
    std::uint64_t ParseNumber(const std::string& key, const std::string& text, std::uint64_t max) const
    {
        int base = 10;
        std::size_t start = 0;
        // A lone "0x" is too short for this branch, so it is read as decimal and refused at the
        // 'x'.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            start = 2;
        }
        if (start == text.size())
            Fail("'" + key + "' needs a number");
        std::uint64_t value = 0;
        for (std::size_t i = start; i < text.size(); ++i) {
            // The cast to unsigned char matters because isdigit has undefined behaviour for
            // negative char values.
            const int digit = base == 16 ? HexValue(text[i]) : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
            if (digit < 0)
                Fail("'" + text + "' is not a number (for '" + key + "')");
            // Tests before multiplying, so value cannot wrap even when max is the largest 64-bit
            // number. With max 255 and "256", value is 25 at the last digit and (255 - 6) / 10 is
            // 24, so it fails; for "255" the bound is 25 and it passes.
            if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
                Fail("'" + key + "' is larger than " + std::to_string(max));
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        }
        return value;
    }

    static int HexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    int HexDigit(const std::string& key, char c) const
    {
        const int value = HexValue(c);
        if (value < 0)
            Fail("'" + key + "' holds a character that is not a hexadecimal digit");
        return value;
    }
};

// Splits at white space and drops everything from a '#' outside quotes. The first token is the
// keyword; the others become key=value pairs or bare arguments. A blank or comment line gives an
// empty keyword. A carriage return at the end of a line counts as white space and disappears.
CLine Tokenize(int number, const std::string& text)
{
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#')
            break;
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::string token;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '#') {
            // Quotes can open in the middle of a token, so text="a b#c" stays one token with the
            // value a b#c. There is no escape character, so a quoted value cannot contain a double
            // quote.
            if (text[i] == '"') {
                const std::size_t end = text.find('"', i + 1);
                if (end == std::string::npos)
                    throw ParseError{number, "unterminated quoted value"};
                token.append(text, i + 1, end - i - 1);
                i = end + 1;
            } else {
                token += text[i++];
            }
        }
        tokens.push_back(token);
    }
    CLine line(number, tokens.empty() ? std::string() : tokens.front());
    for (std::size_t t = 1; t < tokens.size(); ++t) {
        // Splits at the first '=', so any further ones belong to the value.
        const std::size_t eq = tokens[t].find('=');
        if (eq == std::string::npos) {
            line.bare.push_back(tokens[t]);
            continue;
        }
        const std::string key = tokens[t].substr(0, eq);
        // Without this test the later value would silently replace the earlier one.
        if (line.values.count(key))
            throw ParseError{number, "key '" + key + "' given twice"};
        line.values[key] = tokens[t].substr(eq + 1);
    }
    return line;
}

void ParseTag(CLine& line, std::uint8_t tag[4])
{
    std::string text;
    if (!line.Take("tag", text))
        line.Fail("'section' needs a tag");
    if (text.rfind("hex:", 0) == 0) {
        // Take has already removed the key, so the digits go back under the same name for TakeHex
        // to read and check.
        line.values["tag"] = text.substr(4);
        line.TakeHex("tag", tag, 4);
        return;
    }
    if (text.size() != 4)
        line.Fail("a tag is four characters (or hex: and 8 hexadecimal digits)");
    std::memcpy(tag, text.data(), 4);
}

// Reads one 'section' line and rejects combinations BuildBin could not honour, so that building
// can rely on the lengths agreeing. The index is the section's position in its BIN-file, counted
// from 0.
SectionSpec ParseSection(CLine& line, unsigned index)
{
    SectionSpec s;
    s.line = line.number;
    s.seed = index + 1;
    ParseTag(line, s.tag);
    s.offsetSet = line.TakeField("offset", s.offset);
    s.sizeSet = line.TakeField("size", s.size);
    line.TakeField("address", s.address);
    line.TakeField("packed", s.packedSize);
    s.checksumSet = line.TakeField("checksum", s.checksum);
    s.packedChecksumSet = line.TakeField("packed-checksum", s.packedChecksum);
    line.TakeField("seed", s.seed);
    s.sumSet = line.TakeField("sum", s.sum);
    line.TakeHex("reserved", s.reserved, sizeof s.reserved);

    // Preset for Take, which leaves it unchanged when data= is missing. The keys fill= and text=
    // are read only in the branch that uses them, so with another kind of data Finish rejects them
    // as unknown.
    std::string data = "random";
    line.Take("data", data);
    if (data == "random") {
        s.data = SectionSpec::Data::Random;
    } else if (data == "fill") {
        s.data = SectionSpec::Data::Fill;
        if (!line.TakeField("fill", s.fill))
            line.Fail("data=fill needs fill=<byte>");
    } else if (data == "text") {
        s.data = SectionSpec::Data::Text;
        if (!line.Take("text", s.text))
            line.Fail("data=text needs text=<characters>");
        // The text gives the size when neither size= nor packed= does: text=HELLO makes a section
        // of 5 bytes. With packed= the unpacked size cannot be derived from the text, so size=
        // stays required.
        if (!s.sizeSet && s.packedSize == 0) {
            s.size = static_cast<std::uint32_t>(s.text.size());
            s.sizeSet = true;
        }
    } else if (data == "none") {
        s.data = SectionSpec::Data::None;
    } else {
        line.Fail("data is random, fill, text or none");
    }
    if (!s.sizeSet)
        line.Fail("'section' needs size=<bytes when unpacked>");
    const std::uint32_t stored = s.packedSize ? s.packedSize : s.size;
    // SectionBytes returns the text without padding or cutting it, so its length has to match
    // here.
    if (s.data == SectionSpec::Data::Text && s.text.size() != stored)
        line.Fail("the text must be as long as the stored bytes (" + std::to_string(stored) + ")");
    if (s.sumSet && s.data != SectionSpec::Data::Random)
        line.Fail("sum= applies to data=random only");
    // A byte holds at most 255, so 4 stored bytes cannot sum to more than 1020. The 64-bit factor
    // keeps the product from wrapping for large sections.
    if (s.sumSet && s.sum > 255ull * stored)
        line.Fail("sum= is larger than 255 times the number of stored bytes");
    // Sections with data=none are exempt because no memory is allocated for them, so their table
    // entry may claim a very large size.
    if (s.data != SectionSpec::Data::None && stored > MaxBuildSize)
        line.Fail("the section is larger than the builder's limit");
    line.Finish();
    return s;
}

BinSpec ParseBin(CLine& line)
{
    BinSpec b;
    b.line = line.number;
    line.TakeField("version", b.version);
    line.TakeField("format", b.formatVersion);
    line.TakeField("byte3", b.reservedByte);
    line.TakeField("build", b.build);
    b.checksumSet = line.TakeField("checksum", b.checksum);
    b.targetSet = line.TakeField("checksum-target", b.target);
    b.countSet = line.TakeField("count", b.count);
    line.TakeHex("reserved", b.reserved, sizeof b.reserved, &b.reservedSet);
    b.sizeSet = line.TakeField("size", b.size);
    // A target determines both the checksum and the filler bytes, so setting either by hand would
    // contradict it.
    if (b.targetSet && (b.checksumSet || b.reservedSet))
        line.Fail("checksum-target chooses the uninterpreted header bytes; it cannot be combined with checksum= or reserved=");
    if (b.sizeSet && b.size > MaxBuildSize)
        line.Fail("the BIN-file is larger than the builder's limit");
    line.Finish();
    return b;
}

BytesSpec ParseBytes(CLine& line)
{
    BytesSpec b;
    b.line = line.number;
    if (!line.TakeField("size", b.size))
        line.Fail("'bytes' needs size=<count>");
    line.TakeField("seed", b.seed);
    b.sumSet = line.TakeField("sum", b.sum);
    b.fillSet = line.TakeField("fill", b.fill);
    if (b.size > MaxBuildSize)
        line.Fail("the entry is larger than the builder's limit");
    // With one repeated byte the sum is already fixed by the size.
    if (b.sumSet && b.fillSet)
        line.Fail("sum= and fill= exclude each other");
    if (b.sumSet && b.sum > 255ull * b.size)
        line.Fail("sum= is larger than 255 times size=");
    line.Finish();
    return b;
}

// Reads the lines in order and uses entry as the current context: 'bin' and 'bytes' give it
// content, and 'section' adds to its BIN-file. The pointer refers to a fixed array inside cab, so
// it stays valid while sections are added.
CabSpec ParseDescription(const std::string& text)
{
    CabSpec cab;
    EntrySpec* entry = nullptr;
    bool cabSeen = false;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        CLine line = Tokenize(number, raw);
        if (line.keyword.empty())
            continue;
        if (line.keyword == "cab") {
            // Testing order as well catches a 'cab' line that comes after an entry even when it is
            // the first of its kind.
            if (cabSeen || !cab.order.empty())
                line.Fail("'cab' comes once, before the entries");
            cabSeen = true;
            cab.sizeSet = line.TakeField("size", cab.size);
            line.TakeField("fill", cab.fill);
            if (cab.sizeSet && cab.size > MaxBuildSize)
                line.Fail("the container is larger than the builder's limit");
            line.Finish();
        } else if (line.keyword == "entry") {
            if (line.bare.size() != 1 || line.bare[0].size() != 1 || line.bare[0][0] < '0' || line.bare[0][0] > '3')
                line.Fail("'entry' needs its index, 0 to 3");
            const unsigned index = static_cast<unsigned>(line.bare[0][0] - '0');
            // The index has been used, so it is removed here; otherwise the check for leftover
            // bare arguments at the end of the loop would report it.
            line.bare.clear();
            entry = &cab.entries[index];
            if (entry->present)
                line.Fail("entry " + std::to_string(index) + " is described twice");
            entry->present = true;
            entry->line = number;
            entry->offsetSet = line.TakeField("offset", entry->offset);
            entry->sizeSet = line.TakeField("size", entry->size);
            line.Finish();
            cab.order.push_back(index);
        } else if (line.keyword == "bin" || line.keyword == "bytes") {
            if (!entry)
                line.Fail("'" + line.keyword + "' describes the content of an entry; it follows an 'entry' line");
            if (entry->content != EntrySpec::Content::None)
                line.Fail("the entry already has its content");
            if (line.keyword == "bin") {
                entry->content = EntrySpec::Content::Bin;
                entry->bin = ParseBin(line);
            } else {
                entry->content = EntrySpec::Content::Bytes;
                entry->bytes = ParseBytes(line);
            }
        } else if (line.keyword == "section") {
            if (!entry || entry->content != EntrySpec::Content::Bin)
                line.Fail("'section' follows a 'bin' line");
            // The header's section table has a fixed number of places, and BuildBin writes an
            // entry for each section without checking again.
            if (entry->bin.sections.size() == CBinFile::MaxSections)
                line.Fail("a BIN-file has at most 16 sections");
            entry->bin.sections.push_back(ParseSection(line, static_cast<unsigned>(entry->bin.sections.size())));
        } else {
            line.Fail("unknown keyword '" + line.keyword + "'");
        }
        // Catches stray words on any kind of line, for example a value whose '=' was forgotten.
        if (!line.bare.empty())
            line.Fail("unexpected '" + line.bare.front() + "'");
    }
    return cab;
}

// --------------------------------------------------------------------- build

std::uint64_t Sum(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t sum = 0;
    for (std::uint8_t b : bytes)
        sum += b;
    return sum;
}

// Produces the bytes as they lie in the file. For a section marked as compressed these are made-up
// data of the packed length; nothing is actually compressed.
std::vector<std::uint8_t> SectionBytes(const SectionSpec& s)
{
    const std::uint32_t stored = s.packedSize ? s.packedSize : s.size;
    switch (s.data) {
    case SectionSpec::Data::Random:
        return GenerateBytes(stored, s.seed, s.sumSet ? &s.sum : nullptr);
    case SectionSpec::Data::Fill:
        return std::vector<std::uint8_t>(stored, s.fill);
    case SectionSpec::Data::Text:
        return std::vector<std::uint8_t>(s.text.begin(), s.text.end());
    case SectionSpec::Data::None:
        break;
    }
    return {};
}

// Cuts off whatever would pass the end of target, so explicit sizes can truncate content without
// an error. The first test also keeps target.size() - offset from wrapping below zero.
void Copy(std::vector<std::uint8_t>& target, std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
{
    if (offset >= target.size())
        return;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), target.size() - offset));
    std::copy_n(bytes.begin(), count, target.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Works in a fixed order: place the sections, write the header and table, choose filler bytes if a
// target is given, compute the checksum, copy the sections and cut to the final size. The checksum
// depends on the offsets, the table and the filler, so it has to come after them.
std::vector<std::uint8_t> BuildBin(const BinSpec& spec)
{
    struct Placed {
        std::uint32_t offset;
        std::uint32_t checksum;
        std::uint32_t packedChecksum;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Placed> placed;
    std::uint64_t cursor = CBinFile::HeaderSize;
    std::uint64_t end = CBinFile::HeaderSize;
    for (const SectionSpec& s : spec.sections) {
        const std::uint32_t stored = s.packedSize ? s.packedSize : s.size;
        if (!s.offsetSet && cursor > 0xFFFFFFFFu)
            throw ParseError{s.line, "the section's offset does not fit in 32 bits"};
        Placed p;
        p.offset = s.offsetSet ? s.offset : static_cast<std::uint32_t>(cursor);
        p.bytes = SectionBytes(s);
        const std::uint64_t sectionEnd = std::uint64_t{p.offset} + stored;
        // Automatic offsets continue after the furthest end so far, not after the previous
        // section, so an explicit low offset does not cause a later overlap. With the 724-byte
        // header, a first section of 100 bytes lies at 724 and the next at 824.
        cursor = std::max(cursor, sectionEnd);
        if (s.data != SectionSpec::Data::None)
            end = std::max(end, sectionEnd);
        // Keeps the low 32 bits of the complement: stored bytes 1, 2, 3 sum to 6 and give
        // 0xFFFFFFF9.
        const std::uint32_t complement = static_cast<std::uint32_t>(~Sum(p.bytes));
        // A plain section's checksum covers its stored bytes. A compressed
        // one's covers data that exists only unpacked in the instrument; with
        // no such data here it defaults to the complement of an empty sum.
        p.checksum = s.checksumSet ? s.checksum : (s.packedSize ? 0xFFFFFFFFu : complement);
        p.packedChecksum = s.packedChecksumSet ? s.packedChecksum : (s.packedSize ? complement : 0);
        placed.push_back(std::move(p));
    }
    if (!spec.sizeSet && end > MaxBuildSize)
        throw ParseError{spec.line, "the BIN-file is larger than the builder's limit"};
    const std::uint32_t finalSize = spec.sizeSet ? spec.size : static_cast<std::uint32_t>(end);

    // Holds at least a full header even when size= asks for less, so the writer has room; the
    // surplus is cut off at the end. The zeros also serve as the content of unused table entries.
    std::vector<std::uint8_t> bin(std::max<std::uint64_t>(finalSize, CBinFile::HeaderSize), 0);
    Vexa::CMsgBuffer writer;
    // The writer counts in bits, hence the factor 8 here and in SetPos below.
    writer.Init(bin.data(), CBinFile::HeaderSize * 8);
    writer.Write16(spec.version);
    writer.Write8(spec.formatVersion);
    writer.Write8(spec.reservedByte);
    writer.Write16(spec.build);
    writer.Write16(0); // headerChecksum, filled in below
    for (std::uint8_t b : spec.reserved)
        writer.Write8(b);
    writer.Write8(spec.countSet ? spec.count : static_cast<std::uint8_t>(spec.sections.size()));
    for (std::size_t i = 0; i < spec.sections.size(); ++i) {
        const SectionSpec& s = spec.sections[i];
        for (std::uint8_t b : s.tag)
            writer.Write8(b);
        writer.Write32(placed[i].offset);
        writer.Write32(s.size);
        writer.Write32(s.address);
        writer.Write32(placed[i].checksum);
        writer.Write32(s.packedSize);
        writer.Write32(placed[i].packedChecksum);
        for (std::uint8_t b : s.reserved)
            writer.Write8(b);
    }

    // Sums the header from behind the checksum field, so the checksum does not depend on itself.
    // The buffer is captured by reference, so each call sees the bytes as they are at that moment.
    auto headerSum = [&bin] {
        return Vexa::CalcSum16(bin.data() + CBinFile::ChecksumStart, CBinFile::HeaderSize - CBinFile::ChecksumStart, 0);
    };
    if (spec.targetSet) {
        // Choose the 11 uninterpreted header bytes so that the header sums to
        // the ones' complement of the target, spread evenly over them. When
        // they cannot hold that much, the rest goes into the bytes of the
        // section-table entries that no section uses, from the table's end.
        const std::uint16_t wanted = static_cast<std::uint16_t>(spec.target ^ 0xFFFFu);
        // The difference is taken modulo 65536, as the sum itself has 16 bits. If 0x0010 is wanted
        // and the header already sums to 0x0020, need is 0xFFF0, and adding that much wraps round
        // to 0x0010.
        unsigned need = static_cast<std::uint16_t>(wanted - headerSum());
        const unsigned inHeader = std::min(need, 255u * CBinFile::ReservedSize);
        // The first bytes take the remainder. For a need of 30 over 11 bytes, eight bytes get 3
        // and three get 2, which makes 30.
        for (unsigned i = 0; i < CBinFile::ReservedSize; ++i)
            bin[CBinFile::ChecksumStart + i] = static_cast<std::uint8_t>(
                inHeader / CBinFile::ReservedSize + (i < inHeader % CBinFile::ReservedSize ? 1 : 0));
        need -= inHeader;
        const std::uint32_t firstUnused = CBinFile::SectionTableOffset +
                                          CBinSection::EntrySize * static_cast<std::uint32_t>(spec.sections.size());
        // Here at is one past the byte to fill, so the loop stops before it touches an entry in
        // use. These bytes are still zero, so storing a value raises the sum by exactly that
        // value.
        for (std::uint32_t at = CBinFile::HeaderSize; need > 0 && at > firstUnused; --at) {
            const unsigned add = std::min(need, 255u);
            bin[at - 1] = static_cast<std::uint8_t>(add);
            need -= add;
        }
        if (need > 0)
            throw ParseError{spec.line, "checksum-target cannot be reached with the header's uninterpreted bytes"};
    }
    // Computed after the filler is in place. With a target, the sum is now the target's
    // complement, so this yields the target itself.
    const std::uint16_t checksum = spec.checksumSet ? spec.checksum : static_cast<std::uint16_t>(headerSum() ^ 0xFFFFu);
    // Six bytes come before the checksum: version (2), formatVersion (1), the reserved byte (1)
    // and build (2).
    writer.SetPos(6 * 8);
    writer.Write16(checksum);

    // Sections go in after the header, so one with an explicit offset inside the header overwrites
    // it, and the checksum is not computed again. Among overlapping sections the later one wins.
    for (const Placed& p : placed)
        Copy(bin, p.offset, p.bytes);
    bin.resize(finalSize);
    return bin;
}

std::vector<std::uint8_t> EntryBytes(const EntrySpec& entry)
{
    switch (entry.content) {
    case EntrySpec::Content::Bin:
        return BuildBin(entry.bin);
    case EntrySpec::Content::Bytes:
        if (entry.bytes.fillSet)
            return std::vector<std::uint8_t>(entry.bytes.size, entry.bytes.fill);
        return GenerateBytes(entry.bytes.size, entry.bytes.seed, entry.bytes.sumSet ? &entry.bytes.sum : nullptr);
    case EntrySpec::Content::None:
        break;
    }
    return {};
}

// Generates the contents and fixes the layout first, since the image can be allocated only when
// its end is known. Entries that were not described keep offset 0 and size 0 in the table.
std::vector<std::uint8_t> BuildCab(const CabSpec& cab)
{
    std::uint32_t offsets[CCabFile::EntryCount] = {};
    std::uint32_t sizes[CCabFile::EntryCount] = {};
    std::vector<std::vector<std::uint8_t>> contents(CCabFile::EntryCount);
    std::uint64_t cursor = CCabFile::TableSize;
    std::uint64_t end = CCabFile::TableSize;
    for (unsigned index : cab.order) {
        const EntrySpec& entry = cab.entries[index];
        contents[index] = EntryBytes(entry);
        if (!entry.offsetSet && cursor > 0xFFFFFFFFu)
            throw ParseError{entry.line, "the entry's offset does not fit in 32 bits"};
        offsets[index] = entry.offsetSet ? entry.offset : static_cast<std::uint32_t>(cursor);
        sizes[index] = entry.sizeSet ? entry.size : static_cast<std::uint32_t>(contents[index].size());
        // Uses the real length of the content, not the size claimed in the table, so a false size=
        // does not move the entries that follow.
        const std::uint64_t contentEnd = std::uint64_t{offsets[index]} + contents[index].size();
        cursor = std::max(cursor, contentEnd);
        if (!contents[index].empty())
            end = std::max(end, contentEnd);
    }
    if (!cab.sizeSet && end > MaxBuildSize)
        throw ParseError{0, "the container is larger than the builder's limit"};

    // The fill byte shows wherever no content and no table is copied, such as gaps between entries
    // or space added by size=.
    std::vector<std::uint8_t> image(cab.sizeSet ? cab.size : static_cast<std::uint32_t>(end), cab.fill);
    for (unsigned index : cab.order)
        Copy(image, offsets[index], contents[index]);
    // The table goes in last, over anything an entry placed at its bytes.
    std::vector<std::uint8_t> table(CCabFile::TableSize);
    Vexa::CMsgBuffer writer;
    writer.Init(table.data(), CCabFile::TableSize * 8);
    for (unsigned i = 0; i < CCabFile::EntryCount; ++i) {
        writer.Write32(offsets[i]);
        writer.Write32(sizes[i]);
    }
    // Copy shortens the table when size= makes the image smaller than the table.
    Copy(image, 0, table);
    return image;
}

// ------------------------------------------------------------------ describe

std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string Hex16(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string TagText(const CBinSection& section)
{
    std::string text = "\"";
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = section.GetTag()[i];
        // Quotes and backslashes are escaped as well, so the printed tag cannot be misread: a zero
        // byte appears as \x00 and a quote as \x22.
        if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return text + "\"";
}

// Lists the header and sections without stopping at errors, so a damaged BIN-file can still be
// inspected. The 8-bit fields are widened to unsigned because a stream would print them as
// characters.
void DescribeBin(const CBinFile& bin, std::ostream& out)
{
    out << "  version " << bin.GetVersion() << " (" << FormatVersion(bin.GetVersion(), bin.GetBuild()) << ")\n"
        << "  formatVersion " << unsigned{bin.GetFormatVersion()} << "\n"
        << "  build " << bin.GetBuild() << "\n"
        << "  headerChecksum " << Hex16(bin.GetHeaderChecksum()) << " (header requires "
        << Hex16(bin.CalcHeaderChecksum()) << ")\n"
        << "  sectionCount " << unsigned{bin.GetSectionCount()} << "\n";
    // The count comes from the file and may exceed the table, so the loop is limited to entries
    // that exist.
    const unsigned count = std::min<unsigned>(bin.GetSectionCount(), CBinFile::MaxSections);
    for (unsigned i = 0; i < count; ++i) {
        const CBinSection& s = bin.GetSection(i);
        out << "  section " << i << ": tag " << TagText(s) << ", offset " << s.GetOffset() << ", size " << s.GetSize()
            << ", address " << Hex32(s.GetAddress()) << ", checksum " << Hex32(s.GetChecksum()) << ", packedSize "
            << s.GetPackedSize();
        if (s.IsCompressed())
            out << ", packedChecksum " << Hex32(s.GetPackedChecksum()) << ", compressed";
        else
            out << ", plain";
        // Added in 64 bits so that a large offset plus size cannot wrap and pass the test below,
        // which guards the read of the stored bytes.
        const std::uint64_t end = std::uint64_t{s.GetOffset()} + s.GetStoredSize();
        if (end > bin.GetSize()) {
            out << "; stored bytes outside the BIN-file\n";
        } else {
            const std::uint16_t sum = Vexa::CalcSum16(bin.GetData() + s.GetOffset(), s.GetStoredSize(), 0);
            // Complement of the 16-bit sum: a sum of 0x0006 requires 0xFFF9. The upper half of the
            // stored checksum plays no part in this comparison.
            const std::uint16_t required = static_cast<std::uint16_t>(sum ^ 0xFFFFu);
            out << "; stored bytes require " << Hex16(required) << " in the low 16 bits"
                << (required == (s.GetStoredChecksum() & 0xFFFFu) ? "" : " (mismatch)") << "\n";
        }
    }
    if (bin.GetSectionCount() > CBinFile::MaxSections)
        out << "  (the table holds only " << CBinFile::MaxSections << " entries)\n";
}

} // namespace

// -------------------------------------------------------------------- public

std::vector<std::uint8_t> GenerateBytes(std::uint32_t count, std::uint64_t seed, const std::uint64_t* targetSum)
{
    // The same count, seed and target give the same bytes. Without a target each byte is the top
    // byte of a generator value; with one, random bytes are drawn first and then adjusted until
    // their sum is exact.
    std::vector<std::uint8_t> bytes(count);
    CGenerator generator(seed);
    if (!targetSum) {
        for (std::uint8_t& b : bytes)
            b = static_cast<std::uint8_t>(generator.Next() >> 56);
        return bytes;
    }
    // No bytes means nothing to adjust, and the divisions by count below would fail.
    if (count == 0)
        return bytes;
    // Limits the target to what count bytes can hold; the adjusting loop would never end
    // otherwise.
    const std::uint64_t target = std::min<std::uint64_t>(*targetSum, 255ull * count);
    // Draw each byte evenly around the mean the target asks for, then spread
    // the remaining difference over the bytes, a little at a time.
    const std::uint64_t twiceMean = std::min<std::uint64_t>(2 * target / count, 510);
    const std::uint64_t high = std::min<std::uint64_t>(twiceMean, 255);
    const std::uint64_t low = twiceMean > 255 ? twiceMean - 255 : 0;
    std::uint64_t sum = 0;
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(low + generator.Next() % (high - low + 1));
        sum += b;
    }
    while (sum != target) {
        const bool up = sum < target;
        const std::uint64_t gap = up ? target - sum : sum - target;
        // The step is the average change still needed, but at least 1 so that each pass makes
        // progress. With 4 bytes and a gap of 10, the first pass adds up to 2 to each byte; if
        // that closes 8, the next adds 1 to two bytes.
        const std::uint64_t step = std::max<std::uint64_t>(1, gap / count);
        for (std::uint8_t& b : bytes) {
            const std::uint64_t left = up ? target - sum : sum - target;
            if (left == 0)
                break;
            const std::uint64_t room = up ? 255u - b : b;
            // Limited by the step, by the room before 0 or 255, and by what is still missing, so
            // no byte wraps and the sum never overshoots the target.
            const std::uint64_t d = std::min({step, room, left});
            b = static_cast<std::uint8_t>(up ? b + d : b - d);
            sum = up ? sum + d : sum - d;
        }
    }
    return bytes;
}

bool BuildImage(const std::string& text, const std::string& sourceName, std::vector<std::uint8_t>& image,
                std::string& error)
{
    try {
        image = BuildCab(ParseDescription(text));
        return true;
    } catch (const ParseError& e) {
        error = sourceName + ":" + std::to_string(e.line) + ": " + e.text;
    } catch (const std::bad_alloc&) {
        error = sourceName + ": out of memory";
    }
    image.clear();
    return false;
}

const char* DescribeFailure(BinFailure failure)
{
    // There is no default label, so compilers can warn when a failure code has no text; the return
    // after the switch covers values outside the enumeration.
    switch (failure) {
    case BinFailure::None:
        return "passed";
    case BinFailure::TooShort:
        return "shorter than the 724-byte header";
    case BinFailure::Blank:
        return "blank (first 8 bytes are 0xFF)";
    case BinFailure::HeaderChecksum:
        return "headerChecksum does not match the header";
    case BinFailure::FormatVersion:
        return "formatVersion is not 1";
    case BinFailure::SectionCount:
        return "sectionCount is larger than 16";
    case BinFailure::CodeSection:
        return "not exactly one CODE section";
    case BinFailure::SectionTag:
        return "a section tag is not printable";
    case BinFailure::SectionOutside:
        return "a section's stored bytes lie outside the BIN-file";
    case BinFailure::SectionChecksum:
        return "a section's stored bytes do not match its checksum";
    }
    return "unknown";
}

ImageCheck DescribeImage(const std::uint8_t* data, std::uint32_t size, std::ostream& out)
{
    return DescribeImage(data, size, size, out);
}

// Reads no further than size bytes; fileSize is merely printed as the length, so the two may
// differ when data holds just part of a file.
ImageCheck DescribeImage(const std::uint8_t* data, std::uint32_t size, std::uint32_t fileSize, std::ostream& out)
{
    CCabFile cab;
    cab.Parse(data, size);
    out << "CAB-file: " << fileSize << " bytes\n";
    if (size < CCabFile::TableSize)
        out << "  shorter than the " << CCabFile::TableSize << "-byte entry table\n";
    for (unsigned i = 0; i < CCabFile::EntryCount; ++i) {
        out << "  entry " << i << ": offset " << cab.GetEntryOffset(i) << ", size " << cab.GetEntrySize(i);
        // The tests run from the most basic to the most specific, and the first that applies gives
        // the label, so an unused entry is not also reported as misplaced.
        if (!cab.IsEntryUsed(i))
            out << " (unused)";
        else if (!cab.IsEntryInside(i))
            out << " (reaches past the end of the file)";
        else if (!cab.IsEntryInData(i))
            out << " (starts inside the entry table)";
        out << "\n";
    }
    out << "entry table: " << (cab.IsValid() ? "valid" : "does not validate") << "\n";

    // Both tests are needed before a pointer into data is formed. The entry table as a whole need
    // not be valid, so entry 0 is described even when another entry is wrong.
    if (cab.IsEntryUsed(0) && cab.IsEntryInside(0)) {
        CBinFile bin;
        bin.Parse(data + cab.GetEntryOffset(0), cab.GetEntrySize(0));
        out << "BIN-file in entry 0: " << bin.GetSize() << " bytes\n";
        DescribeBin(bin, out);
        // Stays negative unless Check names a section; 0 is a real index, hence the test for >= 0
        // below.
        int section = -1;
        const BinFailure failure = bin.Check(&section);
        out << "BIN-file check: " << DescribeFailure(failure);
        if (section >= 0)
            out << " (section " << section << ")";
        out << "\n";
    }
    for (unsigned i = 1; i < CCabFile::EntryCount; ++i) {
        // The other entries may hold any kind of data, so those too short for a BIN-file header
        // are passed over without a message.
        if (!cab.IsEntryUsed(i) || !cab.IsEntryInside(i) || cab.GetEntrySize(i) < CBinFile::HeaderSize)
            continue;
        CBinFile other;
        other.Parse(data + cab.GetEntryOffset(i), cab.GetEntrySize(i));
        const BinFailure failure = other.Check();
        out << "entry " << i << " as a BIN-file: ";
        if (failure == BinFailure::None)
            out << "valid, version " << other.GetVersion() << ", build " << other.GetBuild() << ", "
                << unsigned{other.GetSectionCount()} << " sections\n";
        else
            out << DescribeFailure(failure) << "\n";
    }

    // Runs on the raw bytes, independently of the report above, and its result is what the caller
    // receives.
    const ImageCheck check = CheckStoredImage(data, size);
    if (check.ok) {
        out << "start-up check: passed\n"
            << "version " << check.version << ", build " << check.build << "\n"
            << "version text: " << check.versionText << "\n";
    } else {
        out << "start-up check: FAILED\n"
            << "status: " << check.statusText << "\n"
            << "message: " << check.messageText << "\n";
        if (!check.detailText.empty())
            out << "detail: " << check.detailText << "\n";
    }
    return check;
}

} // namespace ImageTool
