// answer_fuzz.cpp - any bytes as the sensor unit's answer, through to the report.
//
// The answer is cut and terminated as Measure does after its single read,
// turned into a value as the exchange does, and printed as a plain line (caught
// from stdout) and formatted as a JSON member by the run's own functions, built
// in whole from main.cpp to reach the functions it keeps to itself.
#include "main.cpp"  // NOLINT(bugprone-suspicious-include)

#include <fcntl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

int gCaptureFd = -1;

std::string TakePrinted()
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(gCaptureFd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

bool IsDigits(const std::string& text, size_t& at)
{
    const size_t start = at;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    return at > start;
}

// The JSON grammar of a number, strictly: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(const std::string& text)
{
    size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        ++at;
    }
    if (at < text.size() && text[at] == '0') {
        ++at;
    } else if (at >= text.size() || text[at] < '1' || text[at] > '9' || !IsDigits(text, at)) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!IsDigits(text, at)) {
            return false;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        if (!IsDigits(text, at)) {
            return false;
        }
    }
    return at == text.size();
}

// "%.1f" of a finite value: -?[0-9]+.[0-9]
bool IsOneDecimal(const std::string& text)
{
    size_t at = text.empty() || text[0] != '-' ? 0 : 1;
    if (!IsDigits(text, at) || at + 2 != text.size() || text[at] != '.') {
        return false;
    }
    return isdigit(static_cast<unsigned char>(text[at + 1])) != 0;
}

void Require(bool holds, const char* what)
{
    if (!holds) {
        fprintf(stderr, "answer_fuzz: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        abort();
    }
    close(fds[1]);
    gCaptureFd = fds[0];
    setvbuf(stdout, nullptr, _IONBF, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char answer[KMaxAnswer + 1];
    memset(answer, 0, sizeof answer);
    const size_t count = size < static_cast<size_t>(KMaxAnswer) ? size : KMaxAnswer;
    if (count > 0) {
        memcpy(answer, data, count);
    }

    float value = 0.0F;
    const bool found = ReadValue(answer, &value);
    PrintPlain(value);
    const std::string plain = TakePrinted();
    char formatted[96];
    FormatJsonMember(formatted, sizeof formatted, "temperature", value);
    const std::string member = formatted;

    Require(found || std::isnan(value), "an answer without a number has no value");

    // What may start a number for strtod, after blanks: a digit, a sign or a
    // point; the words inf, infinity and nan in any case.
    const char* first = answer;
    while (*first != '\0' && isspace(static_cast<unsigned char>(*first)) != 0) {
        ++first;
    }
    const char* body = (*first == '+' || *first == '-') ? first + 1 : first;
    const bool startsWithDigit =
        isdigit(static_cast<unsigned char>(body[0])) != 0 ||
        (body[0] == '.' && isdigit(static_cast<unsigned char>(body[1])) != 0);
    const bool mayStartNumber =
        *body != '\0' && strchr(".0123456789iInN", *body) != nullptr;
    Require(!startsWithDigit || (found && !std::isnan(value)), "an answer with a number lost it");
    Require(mayStartNumber || !found, "an answer without a number gave a value");

    Require(!plain.empty() && plain.back() == '\n' && plain.find('\n') == plain.size() - 1,
            "the plain report is one line");
    const std::string line = plain.substr(0, plain.size() - 1);
    if (std::isnan(value)) {
        Require(line == "NaN", "not-a-number prints NaN");
    } else if (std::isinf(value)) {
        Require(line == (value > 0 ? "inf" : "-inf"), "an infinity prints as %.1f does");
    } else {
        Require(IsOneDecimal(line), "a value prints with one decimal");
        const double shown = strtod(line.c_str(), nullptr);
        const double exact = static_cast<double>(value);
        Require(std::fabs(shown - exact) <= 0.05 * (1 + 1e-9) + std::fabs(exact) * 1e-15,
                "the printed value is the value rounded to one decimal");
    }

    const std::string key = "\"temperature\": ";
    Require(member.compare(0, key.size(), key) == 0, "the member starts with its key");
    const std::string json = member.substr(key.size());
    if (std::isfinite(value)) {
        Require(IsJsonNumber(json), "a finite value is a JSON number");
        Require(json == line, "JSON and plain report show the same number");
    } else {
        Require(json == "null", "a missing or infinite value is null");
    }
    return 0;
}
