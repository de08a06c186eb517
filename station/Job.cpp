/*
 * Turns the TOML text of a job into a Job and back, and checks that the HEX file on disk is still
 * the one a job names. ReadJob loads the bytes for ParseJob, which rewrites them with
 * ParseableText, lets toml++ build a tree and passes the top-level keys one by one to a KeyReader
 * that fills the Job. The first fault ends the reading: Fail records it and its false travels
 * straight up. JobText writes the same keys in the other direction, so a key added on one side
 * needs its counterpart on the other. CheckJobImage compares plain strings and so relies on the
 * normalised checksum and hash the reader stores.
 */
#include "station/Job.h"

#include "core/Utf8Path.h"
#include "core/WholeFile.h"
#include "image/HexReader.h"
#include "station/Sha256.h"

// The job reader reports every fault as an error line; toml++ builds without
// exceptions and entirely from its headers (also for the Windows build).
#define TOML_HEADER_ONLY 1
// Must stand before the include: with exceptions off, toml::parse returns a result that ParseJob
// can test instead of throwing.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The position here is the mode index kept in Job::Mode, so the order is fixed. JobModeWord and
// JobModeFromWord hold the length as a literal 3, which has to change along with this array.
constexpr const char* ModeWords[] = {"ext", "bootloader", "onboard"};

// The message stays one line whatever the file holds: keys and values it
// quotes may contain line ends and other control characters.
bool Fail(JobError& error, int line, std::string_view message)
{
    error.Line = line;
    error.Message.clear();
    for (char c : message) {
        // Line ends stay visible as a backslash and a letter, other control characters become one
        // space. The cast below keeps UTF-8 bytes intact: where char is signed they are negative
        // and would otherwise count as less than 0x20.
        if (c == '\n')
            error.Message += "\\n";
        else if (c == '\r')
            error.Message += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            error.Message += ' ';
        else
            error.Message += c;
    }
    // Constant, so that a caller can report and give up in one statement: return Fail(...).
    return false;
}

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

bool IsHex(std::string_view text)
{
    // Empty text passes as hex, so the callers check the length themselves. The cast is needed
    // because isxdigit is undefined for a negative char.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "XXXX-XXXX" in either case, upper-cased; empty when it is not one.
std::string NormalChecksum(std::string_view text)
{
    // The length test comes first, which keeps the index and both substr calls inside the text:
    // characters 0 to 3 and 5 to 8 are the digits, 4 is the dash. "0012-abcd" passes and is
    // returned as "0012-ABCD".
    if (text.size() != 9 || text[4] != '-' || !IsHex(text.substr(0, 4)) || !IsHex(text.substr(5)))
        return {};
    std::string normal(text);
    for (char& c : normal)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return normal;
}

// Lower-cases the digits so that the comparison in CheckJobImage does not depend on how the job
// spells them. An empty result means refused, which cannot be mistaken for a good one of 64
// characters.
std::string NormalSha256(std::string_view text)
{
    if (text.size() != 64 || !IsHex(text))
        return {};
    std::string normal(text);
    for (char& c : normal)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return normal;
}

// Reads one key's value into job, checking its type and range.
class KeyReader {
public:
    // Keeps references to all three arguments, so a reader must not outlive them.
    KeyReader(Job& job, JobError& error, const std::string& folder) : job_(job), error_(error), folder_(folder) {}

    bool Read(std::string_view key, const toml::node& node)
    {
        // Set before the dispatch, because Wrong takes the line and the key from these members and
        // not from arguments.
        line_ = LineOf(node);
        key_ = key;
        if (key == "name")
            return Text(node, job_.Name, false);
        if (key == "file")
            return File(node);
        if (key == "image_checksum")
            return Normal(node, NormalChecksum, job_.ImageChecksum, "an image checksum \"XXXX-XXXX\"");
        if (key == "file_sha256")
            return Normal(node, NormalSha256, job_.FileSha256, "64 hex digits of a SHA-256");
        if (key == "mode")
            return Mode(node);
        if (key == "verify")
            return Flag(node, job_.Verify);
        if (key == "i2c")
            return Flag(node, job_.I2c);
        if (key == "skip_blank")
            return Flag(node, job_.SkipBlank);
        if (key == "update")
            return Flag(node, job_.Update);
        if (key == "allow_reflash")
            return Flag(node, job_.AllowReflash);
        if (key == "restart_delay")
            return Number(node, job_.RestartDelaySeconds, 1, 15);
        if (key == "retries")
            return Number(node, job_.Retries, 0, 10);
        if (key == "flag_after_failures")
            return Number(node, job_.FlagAfterFailures, 1, 1000);
        if (key == "station")
            return Text(node, job_.Station, true);
        if (key == "lot")
            return Text(node, job_.Lot, true);
        if (key == "operator")
            return Text(node, job_.OperatorName, true);
        if (key == "slots")
            return Slots(node);
        if (key == "unit_serial")
            return UnitSerial(node);
        if (key == "line_db")
            return Text(node, job_.LineDb, false);
        if (key == "line_check")
            return LineCheck(node);
        // A misspelt option such as "verfy" ends here. Ignoring it would leave the default in
        // force without anyone noticing.
        return Fail(error_, line_, "unknown key '" + key_ + "'");
    }

private:
    bool Wrong(const std::string& what) { return Fail(error_, line_, "'" + key_ + "' must be " + what); }

    bool Text(const toml::node& node, std::string& into, bool emptyAllowed)
    {
        // as_string gives null for a value of another type, so name = 5 is refused and not
        // converted.
        const auto* text = node.as_string();
        if (text == nullptr || (!emptyAllowed && text->get().empty()))
            return Wrong(emptyAllowed ? "a string" : "a non-empty string");
        into = text->get();
        return true;
    }

    bool Flag(const toml::node& node, bool& into)
    {
        const auto* flag = node.as_boolean();
        if (flag == nullptr)
            return Wrong("true or false");
        into = flag->get();
        return true;
    }

    bool Number(const toml::node& node, int& into, int low, int high)
    {
        const auto* number = node.as_integer();
        // Both limits are inclusive, and the comparison is made on the 64-bit value before the
        // cast: 4294967301 is refused instead of wrapping to 5. A float such as 3.0 is no integer
        // to toml++ and is refused too.
        if (number == nullptr || number->get() < low || number->get() > high)
            return Wrong("a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        into = static_cast<int>(number->get());
        return true;
    }

    bool Normal(const toml::node& node, std::string (*normal)(std::string_view), std::string& into,
                const std::string& what)
    {
        const auto* text = node.as_string();
        // The result is stored before it is tested, so a refused value leaves the field empty.
        // That is allowed because a Job is unspecified after a failure.
        if (text == nullptr || (into = normal(text->get())).empty())
            return Wrong(what);
        return true;
    }

    bool Mode(const toml::node& node)
    {
        const auto* text = node.as_string();
        // An unknown word leaves -1 in job_.Mode, which is no valid index; the job must not be
        // used after that.
        if (text == nullptr || (job_.Mode = JobModeFromWord(text->get())) < 0)
            return Wrong("\"ext\", \"bootloader\" or \"onboard\"");
        return true;
    }

    bool LineCheck(const toml::node& node)
    {
        const auto* text = node.as_string();
        // "bounded" is accepted although it only restates the default, so that a job can spell out
        // either choice.
        if (text == nullptr || (text->get() != "bounded" && text->get() != "strict"))
            return Wrong("\"bounded\" or \"strict\"");
        job_.LineCheckStrict = text->get() == "strict";
        return true;
    }

    bool File(const toml::node& node)
    {
        std::string name;
        if (!Text(node, name, false))
            return false;
        std::filesystem::path path = PathFromUtf8(name);
        // A relative name belongs to the folder of the job file, not to the current directory:
        // with folder "/jobs", "../hex/fw.hex" becomes "/hex/fw.hex" after the normalising below.
        if (path.is_relative())
            path = PathFromUtf8(folder_) / path;
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
        // absolute returns an empty path when it fails, and then the joined path is used as it is.
        // lexically_normal works on the text alone, so neither a missing file nor a symbolic link
        // matters here.
        job_.HexFile = Utf8FromPath((absolute.empty() ? path : absolute).lexically_normal());
        return true;
    }

    bool Slots(const toml::node& node)
    {
        const auto* slots = node.as_table();
        if (slots == nullptr)
            return Wrong("a table of slot locations and names");
        for (auto&& [location, name] : *slots) {
            // Moves the error line from the table to the entry in hand, so that the message points
            // at the faulty slot.
            line_ = LineOf(name);
            const auto* text = name.as_string();
            if (text == nullptr || text->get().empty())
                return Fail(error_, line_, "the name of slot '" + std::string(location.str()) + "' must be a non-empty string");
            job_.SlotNames[std::string(location.str())] = text->get();
        }
        return true;
    }

    bool UnitSerial(const toml::node& node)
    {
        const auto* table = node.as_table();
        if (table == nullptr)
            return Wrong("a table (address, format, first, last)");
        // Filled aside and copied into the job only once all its keys are read and the required
        // ones are present. Keys left out, such as lease, keep the defaults of UnitSerialField.
        UnitSerialField field;
        for (auto&& [name, value] : *table) {
            line_ = LineOf(value);
            // The dotted name goes into the messages of Wrong and Text, which then say for example
            // 'unit_serial.digits' must be a whole number.
            key_ = "unit_serial." + std::string(name.str());
            if (!UnitSerialKey(name.str(), value, field))
                return false;
        }
        // Checked on the table and not on the field, where a missing first could not be told from
        // a default value.
        for (const char* required : {"address", "format", "first", "last"})
            if (!table->contains(required))
                return Fail(error_, LineOf(node), std::string("[unit_serial] has no '") + required + "'");
        job_.UnitSerial = field;
        return true;
    }

    bool UnitSerialKey(std::string_view name, const toml::node& value, UnitSerialField& field)
    {
        const auto* number = value.as_integer();
        // Number for fields of differing integer types: the range is tested in 64 bits and the
        // value then cast to the type of the target. The limits passed in must therefore fit that
        // type.
        const auto whole = [&](std::int64_t low, std::int64_t high, auto& into) {
            if (number == nullptr || number->get() < low || number->get() > high)
                return Wrong("a whole number from " + std::to_string(low) + " to " + std::to_string(high));
            into = static_cast<std::remove_reference_t<decltype(into)>>(number->get());
            return true;
        };
        if (name == "address")
            return whole(0, 0xFFFF, field.Address);
        if (name == "digits")
            return whole(1, UnitSerialMaxDigits, field.Digits);
        if (name == "first")
            return whole(0, INT64_MAX, field.First);
        if (name == "last")
            return whole(0, INT64_MAX, field.Last);
        if (name == "lease")
            return whole(1, 1000000, field.Lease);
        if (name == "prefix")
            return Text(value, field.Prefix, true);
        if (name == "format") {
            const auto* text = value.as_string();
            // A value that is not a string gives no format, just as an unknown word does, so one
            // message covers both.
            const auto format = text ? UnitSerialFormatFromWord(text->get()) : std::nullopt;
            if (!format)
                return Wrong("\"u32le\", \"u32be\" or \"ascii\"");
            field.Format = *format;
            return true;
        }
        return Fail(error_, line_, "unknown key '" + key_ + "'");
    }

    Job& job_;
    JobError& error_;
    const std::string& folder_;
    int line_ = 0;
    // An owned string, because UnitSerial builds a dotted name that is stored nowhere else.
    std::string key_;
};

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string Quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        } else {
            // Bytes from 0x80 up are written unchanged. A job with "Müller" still reads back,
            // since ParseableText escapes the ü on the way in.
            out += c;
        }
    }
    return out + '"';
}

const char* Bool(bool value) { return value ? "true" : "false"; }

std::string UnitSerialText(const UnitSerialField& field)
{
    char address[16];
    std::snprintf(address, sizeof address, "0x%04X", static_cast<unsigned>(field.Address));
    std::ostringstream out;
    out << "\n# a number of the range written into each board's image\n[unit_serial]\n"
        << "address = " << address << "\n"
        << "format = " << Quoted(UnitSerialFormatWord(field.Format)) << "\n";
    // The reader accepts digits and prefix for any format, but they are written for the ascii one
    // alone.
    if (field.Format == UnitSerialFormat::Ascii)
        out << "digits = " << field.Digits << "\n"
            << "prefix = " << Quoted(field.Prefix) << "\n";
    out << "first = " << field.First << "\n"
        << "last = " << field.Last << "\n"
        << "lease = " << field.Lease << "\n";
    return out.str();
}

// toml++ 3.3 reaches undefined behaviour when it asks whether one of these
// characters is white space (wherever it does: between tokens, after a
// line-ending backslash, while reporting an error). ü, é, Cyrillic and some CJK
// punctuation are among them, so they never reach it as they stand.
bool TroublesTheParser(char32_t c)
{
    // The gaps are deliberate limits of the ranges: 0xA0, 0x3000 and the byte order mark 0xFEFF go
    // to the parser unchanged.
    return (c > 0xA0 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) || (c >= 0xFB26 && c < 0xFEFF);
}

// The code point of the UTF-8 sequence at text[i] and its length; 0 for a byte
// that starts no valid sequence of up to three bytes (the parser judges those).
char32_t DecodeAt(std::string_view text, std::size_t i, std::size_t& length)
{
    // A position past the end reads as 0, which is no continuation byte, so a sequence cut off by
    // the end of the text falls through to length 1.
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned lead = byte(i);
    const auto follows = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    // For ü, bytes C3 BC, the lead gives 3 << 6 = 0xC0 and the second byte 0x3C, together 0xFC.
    // Lead bytes C0 and C1 are left out because they could only encode ASCII in an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF && follows(i + 1)) {
        length = 2;
        return char32_t((lead & 0x1F) << 6 | (byte(i + 1) & 0x3F));
    }
    if (lead >= 0xE0 && lead <= 0xEF && follows(i + 1) && follows(i + 2)) {
        length = 3;
        return char32_t((lead & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F));
    }
    // Four-byte sequences end here as well. Their bytes come through one at a time, each with code
    // 0, and the caller copies them unchanged.
    length = 1;
    return 0;
}

// The job text as the parser may see it: such characters inside strings in
// double quotes become \uXXXX escapes (the same text once parsed), in comments
// '?'. Elsewhere (outside strings, in a literal string in single quotes, or
// after a backslash) they are refused: false with the line.
bool ParseableText(std::string_view text, std::string& out, int& badLine)
{
    // Basic covers one-line and multi-line strings in double quotes, Literal those in single
    // quotes; the length of close, 1 or 3, tells the two kinds apart.
    enum class Context { Plain, Comment, Basic, Literal };
    Context context = Context::Plain;
    std::string_view close;  // the quote that ends the string in hand
    int line = 1;
    out.clear();
    out.reserve(text.size());
    std::size_t i = 0;
    const auto at = [&](std::string_view what) { return text.substr(i, what.size()) == what; };
    while (i < text.size()) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::size_t length = 1;
            const char32_t code = DecodeAt(text, i, length);
            if (TroublesTheParser(code)) {
                if (context == Context::Comment) {
                    out += '?';
                } else if (context == Context::Basic) {
                    static const char digits[] = "0123456789ABCDEF";
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4)
                        out += digits[(code >> shift) & 0xF];
                } else {
                    badLine = line;
                    return false;
                }
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        std::size_t take = 1;
        if (c == '\n') {
            // Newlines are counted here alone, so no other branch may step over one. That is why a
            // backslash before a line end is not taken as a pair below.
            ++line;
            if (context == Context::Comment || close.size() == 1)
                context = Context::Plain;  // comments and one-line strings end here
        } else if (context == Context::Plain) {
            if (c == '#') {
                context = Context::Comment;
            } else if (c == '"' || c == '\'') {
                // Three quotes are looked for first; otherwise """ would read as an empty string
                // followed by the start of another.
                take = at("\"\"\"") || at("\'\'\'") ? 3 : 1;
                close = text.substr(i, take);
                context = c == '"' ? Context::Basic : Context::Literal;
            }
        } else if (context == Context::Basic && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            if (static_cast<unsigned char>(text[i + 1]) >= 0x80) {
                badLine = line;  // no escape starts so; kept from reading as an escaped backslash
                return false;
            }
            take = 2;  // an escaped character
        } else if ((context == Context::Basic || context == Context::Literal) && at(close)) {
            take = close.size();
            context = Context::Plain;
        }
        // Newlines are copied unchanged, so the line numbers toml++ reports for the rewritten text
        // also hold for the job file.
        out.append(text.substr(i, take));
        i += take;
    }
    return true;
}

}  // namespace

const char* JobModeWord(int mode)
{
    // A mode out of range gives an empty word, which the reader would refuse if JobText wrote it.
    return mode >= 0 && mode < 3 ? ModeWords[mode] : "";
}

int JobModeFromWord(std::string_view word)
{
    for (int mode = 0; mode < 3; ++mode)
        if (word == ModeWords[mode])
            return mode;
    return -1;
}

std::string JobErrorText(const std::string& path, const JobError& error)
{
    if (error.Line > 0)
        return path + ":" + std::to_string(error.Line) + ": " + error.Message;
    return path + ": " + error.Message;
}

bool ParseJob(std::string_view text, const std::string& folder, Job& job, JobError& error)
{
    // Starts from the defaults, so nothing of an earlier job in the same object survives for keys
    // this text leaves out.
    job = Job{};
    error = JobError{};
    std::string parseable;
    int badLine = 0;
    if (!ParseableText(text, parseable, badLine))
        return Fail(error, badLine,
                    "not a valid job file: a character beyond ASCII outside a string in double quotes");
    toml::parse_result parsed = toml::parse(parseable);
    if (!parsed) {
        const toml::parse_error& fault = parsed.error();
        return Fail(error, static_cast<int>(fault.source().begin.line),
                    "not a valid job file: " + std::string(fault.description()));
    }
    KeyReader reader(job, error, folder);
    // toml++ keeps a table sorted by key, so of two faulty keys the one reported is first by name
    // and not necessarily first in the file.
    for (auto&& [key, node] : parsed.table())
        if (!reader.Read(key.str(), node))
            return false;
    // The table is asked and not the job: a missing mode would leave index 0, which is a valid
    // "ext".
    for (const char* required : {"file", "image_checksum", "file_sha256", "mode"})
        if (!parsed.table().contains(required))
            return Fail(error, 0, std::string("the job has no '") + required + "'");
    // Has to wait until all keys are read, because the check needs the mode as well as the field.
    // The lookup of unit_serial cannot fail, as only that key sets job.UnitSerial.
    if (job.UnitSerial)
        if (const std::string problem = UnitSerialFieldProblem(*job.UnitSerial, job.Mode); !problem.empty())
            return Fail(error, LineOf(*parsed.table().get("unit_serial")), problem);
    return true;
}

bool ReadJob(const std::string& path, Job& job, JobError& error)
{
    // Binary, so that the text reaches the parser byte for byte on Windows too.
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in)
        return Fail(error, 0, "cannot open the job file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return Fail(error, 0, "cannot read the job file");
    const std::filesystem::path jobPath = PathFromUtf8(path);
    if (!ParseJob(text.str(), Utf8FromPath(jobPath.parent_path()), job, error))
        return false;
    // An empty name in the file is refused, so an empty one here means that the key was left out:
    // "touch.toml" then gives "touch". ParseJob has no path and leaves the name empty.
    if (job.Name.empty())
        job.Name = Utf8FromPath(jobPath.stem());
    return true;
}

bool CheckJobImage(const Job& job, std::string& message)
{
    std::string sha256;
    if (!Sha256OfFile(job.HexFile, sha256)) {
        message = "The job's HEX file cannot be read: " + job.HexFile;
        return false;
    }
    // Covers the bytes of the file, so even a changed line end in the HEX file counts as a change.
    // Twelve digits of each hash keep the message short.
    if (sha256 != job.FileSha256) {
        message = "The HEX file has changed since the job was made (SHA-256 " + sha256.substr(0, 12) +
                  "..., the job names " + job.FileSha256.substr(0, 12) + "...): " + job.HexFile;
        return false;
    }
    FlashBuffer image{};
    std::uint16_t highest = 0;
    ReadHexFile(job.HexFile, image, highest);
    const std::string checksum = ChecksumText(ImageChecksum(image));
    // Compares the decoded image and not the bytes. A file that passed the hash still fails here
    // when the job's checksum and hash do not belong to the same file.
    if (checksum != job.ImageChecksum) {
        message = "The image checksum of the HEX file is " + checksum + ", the job names " + job.ImageChecksum +
                  ": " + job.HexFile;
        return false;
    }
    // Comes last because it needs the decoded image: the place for the serial number has to be
    // blank in it.
    if (job.UnitSerial)
        if (const std::string problem = UnitSerialImageProblem(*job.UnitSerial, image); !problem.empty()) {
            message = "The job cannot be run: " + problem + ": " + job.HexFile;
            return false;
        }
    return true;
}

std::string JobText(const Job& job)
{
    std::ostringstream out;
    out << "# qz47flash job: opening it is the only confirmation a station asks for.\n";
    // Left out when empty, because the reader refuses an empty name; the same holds for line_db
    // below. station, lot and operator may be empty and are written regardless.
    if (!job.Name.empty())
        out << "name = " << Quoted(job.Name) << "\n";
    out << "file = " << Quoted(job.HexFile) << "\n"
        << "image_checksum = " << Quoted(job.ImageChecksum) << "\n"
        << "file_sha256 = " << Quoted(job.FileSha256) << "\n"
        << "mode = " << Quoted(JobModeWord(job.Mode)) << "\n"
        << "verify = " << Bool(job.Verify) << "\n"
        << "i2c = " << Bool(job.I2c) << "\n"
        << "skip_blank = " << Bool(job.SkipBlank) << "\n"
        << "update = " << Bool(job.Update) << "\n"
        << "restart_delay = " << job.RestartDelaySeconds << "\n"
        << "retries = " << job.Retries << "\n"
        << "flag_after_failures = " << job.FlagAfterFailures << "\n"
        << "allow_reflash = " << Bool(job.AllowReflash) << "\n"
        << "station = " << Quoted(job.Station) << "\n"
        << "lot = " << Quoted(job.Lot) << "\n"
        << "# empty: the station asks for the operator's name when it starts\n"
        << "operator = " << Quoted(job.OperatorName) << "\n";
    if (!job.LineDb.empty())
        out << "line_db = " << Quoted(job.LineDb) << "\n";
    if (job.LineCheckStrict)
        out << "line_check = \"strict\"\n";
    // From this header on, TOML counts plain keys as part of [slots], so new top-level keys have
    // to be written above it.
    out
        << "\n# slot location = slot name\n[slots]\n";
    // The location must be quoted: in "usb-0000:00:14.0-1.2" a bare key could not hold the colons,
    // and the dots would split it into nested tables.
    for (const auto& [location, name] : job.SlotNames)
        out << Quoted(location) << " = " << Quoted(name) << "\n";
    if (job.UnitSerial)
        out << UnitSerialText(*job.UnitSerial);
    return out.str();
}

bool WriteJob(const std::string& path, const Job& job, std::string& message)
{
    // Written whole: a station may read the job file while it is saved.
    std::string reason;
    if (!WriteWholeFile(path, JobText(job), reason)) {
        message = "cannot write the job file " + path;
        return false;
    }
    return true;
}
