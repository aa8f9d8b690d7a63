// The lexer object behind net.zelvo.interface.lexer: its settings, life cycle and input (a code-point reader
// over a stream conversion), reading characters, spaces and comments, cutting symbols, the number getters,
// the zelvo::LexerRef handle, the data type of the lexer objects and the registration unit.
#include "zelvo/lexer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/arrayinterface.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

using CodePoints = BaseArray<Utf32Char>;

constexpr Utf32Char LF = 10;
constexpr Utf32Char CR = 13;
constexpr Utf32Char TAB = 9;
// Marks a pushed-back line end that stood for a CR LF or LF CR pair in the input, so that rewinding the stream
// counts both characters. Code points never reach this bit.
constexpr Utf32Char PAIR_FLAG = 0x80000000u;

// ---------------------------------------------------------------------------------------------------------
// Symbol names
// ---------------------------------------------------------------------------------------------------------

constexpr const Char* SYMBOL_NAMES[] = {"NONE",
                                        "ILLEGAL",
                                        "ENDOFFILE",
                                        "IDENTIFIER",
                                        "STRING",
                                        "STRINGCHR",
                                        "NUMBER",
                                        "NEWLINE",
                                        "CURLYBRACKET_OPEN",
                                        "CURLYBRACKET_CLOSE",
                                        "PARENTHESE_OPEN",
                                        "PARENTHESE_CLOSE",
                                        "SQUAREBRACKET_OPEN",
                                        "SQUAREBRACKET_CLOSE",
                                        "SLASH",
                                        "EQUAL",
                                        "COMMA",
                                        "SEMICOLON",
                                        "COLON",
                                        "PLUS",
                                        "TILDE",
                                        "PREPROCESSOR",
                                        "MULTIPLY",
                                        "PIPE",
                                        "AMPERSAND",
                                        "OPERATOR"};
constexpr Int SYMBOL_COUNT = Int(sizeof(SYMBOL_NAMES) / sizeof(SYMBOL_NAMES[0]));
static_assert(SYMBOL_COUNT == Int(LEXERSYMBOL::OPERATOR) + 1, "one name per symbol");

constexpr UChar SYMBOL_VALUES[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
static_assert(sizeof(SYMBOL_VALUES) == size_t(SYMBOL_COUNT), "one value per symbol");

constexpr EnumInfo SYMBOL_INFO{"LEXERSYMBOL", 1, false, SYMBOL_NAMES, SYMBOL_VALUES, SYMBOL_COUNT};

// ---------------------------------------------------------------------------------------------------------
// Character helpers
// ---------------------------------------------------------------------------------------------------------

Bool IsLineEnd(Utf32Char c)
{
    return c == LF || c == CR;
}

Bool IsDigit(Utf32Char c)
{
    return c >= '0' && c <= '9';
}

Bool IsHexLetter(Utf32Char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Bool IsSign(Utf32Char c)
{
    return c == '-' || c == '+';
}

// Whether the string holds the character.
Bool Contains(const String& text, Utf32Char c)
{
    const XStringImpl& record = *text.GetImpl();
    const Int length = record.Length();
    for (Int i = 0; i < length; ++i)
    {
        if (record.CharAt(i) == c)
            return true;
    }
    return false;
}

// The class of each ASCII code as a new lexer has it.
void FillClassTable(UChar* classes)
{
    for (Int c = 0; c < LEXER_CLASS_TABLE_SIZE; ++c)
    {
        const Bool identifier = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        classes[c] = identifier ? LEXER_CLASS_IDENTIFIER : 0;
    }
    classes[0] = UChar(LEXERSYMBOL::ENDOFFILE);
    classes[LF] = classes[CR] = UChar(LEXERSYMBOL::NEWLINE);
    struct Entry
    {
        Char c;
        LEXERSYMBOL symbol;
    };
    constexpr Entry ENTRIES[] = {
        {'{', LEXERSYMBOL::CURLYBRACKET_OPEN},
        {'}', LEXERSYMBOL::CURLYBRACKET_CLOSE},
        {'(', LEXERSYMBOL::PARENTHESE_OPEN},
        {')', LEXERSYMBOL::PARENTHESE_CLOSE},
        {'[', LEXERSYMBOL::SQUAREBRACKET_OPEN},
        {']', LEXERSYMBOL::SQUAREBRACKET_CLOSE},
        {'/', LEXERSYMBOL::SLASH},
        {'=', LEXERSYMBOL::EQUAL},
        {',', LEXERSYMBOL::COMMA},
        {';', LEXERSYMBOL::SEMICOLON},
        {':', LEXERSYMBOL::COLON},
        {'+', LEXERSYMBOL::PLUS},
        {'~', LEXERSYMBOL::TILDE},
        {'#', LEXERSYMBOL::PREPROCESSOR},
        {'*', LEXERSYMBOL::MULTIPLY},
        {'|', LEXERSYMBOL::PIPE},
        {'&', LEXERSYMBOL::AMPERSAND},
    };
    for (const Entry& entry : ENTRIES)
        classes[Int(entry.c)] = UChar(entry.symbol);
}

// The order of the operator list: the natural order, ties decided by code points, so that only equal
// strings compare equal.
COMPARERESULT CompareOperators(const String& a, const String& b)
{
    const COMPARERESULT natural = a.Compare(b, CompareMode::CHARACTERS_NUMBERS);
    if (natural != COMPARERESULT::EQUAL && natural != COMPARERESULT::INCOMPARABLE)
        return natural;
    return a.Compare(b, CompareMode::BYTEWISE);
}

// Two runs of code points in code-point order, a prefix first.
Int CompareCodePoints(const Utf32Char* a, Int aCount, const Utf32Char* b, Int bCount)
{
    const Int common = aCount < bCount ? aCount : bCount;
    for (Int i = 0; i < common; ++i)
    {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (aCount == bCount)
        return 0;
    return aCount < bCount ? -1 : 1;
}

// Appends the characters of the string.
Bool AppendCodePoints(CodePoints& target, const String& text)
{
    const XStringImpl& record = *text.GetImpl();
    const Int length = record.Length();
    Utf32Char* space = target.AppendSpace(length);
    if (!space)
        return false;
    for (Int i = 0; i < length; ++i)
        space[i] = record.CharAt(i);
    target.PrivateSetCount(target.GetCount() + length);
    return true;
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The conversion that turns the code points of a supplied decoding back into its bytes (its counterpart, made with
// empty settings); the factory's error, or the missing one's, is answered.
Result<StreamConversionRef> MakeCounterpart(const StreamConversionRef& conversion)
{
    return CreateStreamConversion(conversion->GetCounterpart(), DataDictionary());
}

// The decoder of a lexer that was given no conversion: the registered UTF text decoder, which reads UTF-8 unless
// a byte-order mark says otherwise. While no such factory is registered (the object system does not run) the
// kernel's UTF-8 decoding serves.
Result<StreamConversionRef> MakeDefaultDecoder()
{
    if (!FindStreamConversionFactory(STREAM_CONVERSION_REGISTRY_ID, UTFTEXT_DECODER_ID))
        return StreamConversionRef(GetUtf8StringDecoding());
    return CreateStreamConversion(UTFTEXT_DECODER_ID, DataDictionary());
}

// Converts count code points to bytes in one go (the conversion's block size must divide count): steps with the
// input-finished flag until the conversion reports the end; a step that makes no progress ends it with an error,
// so that a conversion that keeps a truncated unit to itself cannot make Close loop.
Result<void> ConvertWholeBlock(const StreamConversionRef& conversion, const Utf32Char* source, Int count,
                               BaseArray<Char>& bytes)
{
    const Int block = conversion->GetBlockSize() > 0 ? conversion->GetBlockSize() : 1;
    if (count % block != 0)
    {
        return CreateIllegalStateError(
            ZELVO_SOURCE_LOCATION,
            FormattedStringToString(FormatText("source size @ must be a multiple of @.", count, block)));
    }
    BaseArrayInterface destination(bytes);
    Int offset = 0;
    for (;;)
    {
        const Int before = bytes.GetCount();
        Bool finished = false;
        Result<Int> used = conversion->ConvertImpl(source + offset, count - offset, destination,
                                                   STRING_CONVERSION_OPTION, true, finished);
        if (!used)
            return used.GetError();
        const Int consumed = used.GetValue() < 0 ? 0 : used.GetValue();
        offset += consumed < count - offset ? consumed : count - offset;
        if (finished)
            return OK;
        if (consumed == 0 && bytes.GetCount() == before)
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The conversion makes no progress.");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------------------------------------

struct LexerObjectImpl
{
    StreamConversionReader _reader;
    UrlOrInputStream _input;
    InputStreamRef* _stream = nullptr;
    StreamConversionRef _rewindConversion;
    LEXERSYMBOL _symbol = LEXERSYMBOL::ILLEGAL;
    Int _leadingSpace = 0;
    Bool _lineStart = false;
    BaseArray<UChar> _classes;
    // Sorted in the list's order. For matching, their code points in code-point order: operator i is
    // _matchChars[_matchOffsets[i] .. _matchOffsets[i + 1]). _operatorStarts marks the ASCII characters that
    // begin one, _nonAsciiStart whether another character begins one.
    BaseArray<String> _operators;
    CodePoints _matchChars;
    BaseArray<Int> _matchOffsets;
    UInt64 _operatorStarts[2] = {0, 0};
    Bool _nonAsciiStart = false;
    // For texts of one or two ASCII characters what the search would answer: the one-character operators, and
    // per first character four words, the second characters that begin an operator of two or more characters
    // and those that make one of exactly two (empty without operators).
    UInt64 _singleOperators[2] = {0, 0};
    BaseArray<UInt64> _pairs;
    // Kept in reverse: the next character to read is the last element.
    CodePoints _pushedBack;
    Bool _rewind = false;
    // What the last character taken was: a line end folded from a pair, or the end of the input.
    Bool _lastFolded = false;
    Bool _lastWasEnd = false;
    // A read error met while looking for the second character of a line-end pair, answered by the next read.
    Error _pendingError;
    Int _readPosition = 0;
    Int _lastCharPosition = 0;
    Int _symbolPosition = 0;
    Int _bufferPosition = 0;
    Int _bufferedCount = 0;
    CodePoints _texts[2];
    CodePoints _stringText;
    CodePoints* _text = &_texts[0];
    Int _textIndex = 0;
    LexerFlags _flags = LexerFlags::NONE;
    Int _line = 1;
    CodePoints _buffer;
    String _escapes;
    String _quotes;
    StreamConversionRef _conversion;
    // The symbol text as the getters hand it out: the lexer's own record, written again for each request while no
    // caller holds it any more, so taking the text of every identifier makes no string per symbol.
    mutable String _symbolString;

    Bool HasFlag(LexerFlags flag) const { return HasAny(_flags, flag); }

    UChar ClassOf(Utf32Char c) const { return c < Utf32Char(_classes.GetCount()) ? _classes.GetFirst()[c] : 0; }

    // The next character, or 0 at the end of the input.
    [[nodiscard]] Result<Utf32Char> NextChar()
    {
        if (_pushedBack.GetCount() > 0)
        {
            const Int last = _pushedBack.GetCount() - 1;
            const Utf32Char c = _pushedBack.GetFirst()[last];
            _pushedBack.PrivateSetCount(last);
            _lastFolded = (c & PAIR_FLAG) != 0;
            _lastWasEnd = false;
            return c & ~PAIR_FLAG;
        }
        _lastFolded = false;
        _lastWasEnd = false;
        if (_bufferedCount <= 0)
        {
            if (_pendingError.IsSet())
            {
                Error error = std::move(_pendingError);
                _pendingError = Error();
                return error;
            }
            Result<Bool> filled = Refill();
            if (!filled)
                return filled.GetError();
            if (!filled.GetValue())
            {
                _lastWasEnd = true;
                return Utf32Char(0);
            }
        }
        const Utf32Char c = _buffer.GetFirst()[_bufferPosition++];
        --_bufferedCount;
        _lastCharPosition = _readPosition++;
        if (IsLineEnd(c))
        {
            if (_bufferedCount <= 0)
            {
                Result<Bool> filled = Refill();
                if (!filled)
                    _pendingError = filled.GetError();
            }
            const Utf32Char pair = c == LF ? CR : LF;
            if (_bufferedCount > 0 && _buffer.GetFirst()[_bufferPosition] == pair)
            {
                ++_bufferPosition;
                --_bufferedCount;
                ++_readPosition;
                _lastFolded = true;
            }
            ++_line;
        }
        return c;
    }

    // Refills the empty input buffer from the reader; false at the end of the input.
    [[nodiscard]] Result<Bool> Refill()
    {
        _bufferPosition = 0;
        _bufferedCount = 0;
        if (!_reader.IsActive())
            return PrivateGetNullReturnError(0);
        if (_buffer.GetCount() < LEXER_INPUT_BUFFER_SIZE && !_buffer.Resize(LEXER_INPUT_BUFFER_SIZE))
            return OutOfMemory(__LINE__);
        Result<Int> read = _reader.Read(_buffer.GetFirst(), LEXER_INPUT_BUFFER_SIZE);
        if (!read)
            return read.GetError();
        _bufferedCount = read.GetValue();
        return _bufferedCount > 0;
    }

    // Puts characters back in front of those pushed back already, in order; the last of them is the character
    // read last. The end of the input is not put back (reading there gives the end again).
    [[nodiscard]] Result<void> PushBack(const Utf32Char* chars, Int count)
    {
        if (count > 0 && chars[count - 1] == 0 && _lastWasEnd)
            --count;
        if (count <= 0)
            return OK;
        const Int held = _pushedBack.GetCount();
        Utf32Char* space = _pushedBack.AppendSpace(count);
        if (!space)
            return OutOfMemory(__LINE__);
        for (Int i = 0; i < count; ++i)
            space[i] = chars[count - 1 - i];
        _pushedBack.PrivateSetCount(held + count);
        if (_lastFolded && IsLineEnd(chars[count - 1]))
            _pushedBack.GetFirst()[held] |= PAIR_FLAG;
        return OK;
    }
    [[nodiscard]] Result<void> PushBack(Utf32Char c) { return PushBack(&c, 1); }

    // Takes n characters of the input buffer (none of them a line end, nothing pushed back) the way n NextChar
    // calls would.
    void TakeBuffered(Int n)
    {
        _bufferPosition += n;
        _bufferedCount -= n;
        _readPosition += n;
        _lastCharPosition = _readPosition - 1;
        _lastFolded = false;
        _lastWasEnd = false;
    }

    // The ASCII identifier characters that follow in the input buffer, taken into the text in one step, as many
    // NextChar calls would (nothing is pushed back, none of them is a line end). False when memory is short.
    [[nodiscard]] Bool TakeIdentifierRun()
    {
        return TakeRun([this](Utf32Char c) { return c < 128 && ClassOf(c) == LEXER_CLASS_IDENTIFIER; });
    }

    // The characters that follow in the input buffer while accepts(c) holds (never a line end), taken into the
    // text in one step as many NextChar calls would; only when nothing is pushed back. False when memory is short.
    template <typename ACCEPTS> [[nodiscard]] Bool TakeRun(ACCEPTS&& accepts)
    {
        if (_pushedBack.GetCount() > 0 || _bufferedCount <= 0)
            return true;
        const Utf32Char* run = _buffer.GetFirst() + _bufferPosition;
        Int n = 0;
        while (n < _bufferedCount && accepts(run[n]) && !IsLineEnd(run[n]))
            ++n;
        if (n == 0)
            return true;
        Utf32Char* space = _text->AppendSpace(n);
        if (!space)
            return false;
        std::memcpy(space, run, size_t(n) * sizeof(Utf32Char));
        _text->PrivateSetCount(_text->GetCount() + n);
        TakeBuffered(n);
        return true;
    }

    // Blanks and tabs the input buffer holds, skipped as many NextChar calls would (nothing is pushed back), with
    // their leading space; in a line comment every character up to a line end or the end of the input.
    void TakeBlankRun(Bool lineComment)
    {
        if (_pushedBack.GetCount() > 0 || _bufferedCount <= 0)
            return;
        const Utf32Char* run = _buffer.GetFirst() + _bufferPosition;
        Int n = 0;
        if (lineComment)
        {
            while (n < _bufferedCount && run[n] != 0 && !IsLineEnd(run[n]))
                ++n;
        }
        else
        {
            for (; n < _bufferedCount; ++n)
            {
                if (run[n] == ' ')
                    ++_leadingSpace;
                else if (run[n] == TAB)
                    _leadingSpace = _leadingSpace / 8 * 8 + 8;
                else
                    break;
            }
        }
        if (n == 0)
            return;
        TakeBuffered(n);
    }

    [[nodiscard]] Result<void> AppendToText(Utf32Char c)
    {
        if (!_text->Append(c))
            return OutOfMemory(__LINE__);
        return OK;
    }

    // The index of the operator equal to the code points in code-point order, or the complement of the
    // insertion point.
    Int SearchOperator(const Utf32Char* text, Int count) const
    {
        Int low = 0;
        Int high = MatchCount();
        while (low < high)
        {
            const Int middle = low + (high - low) / 2;
            if (CompareCodePoints(text, count, MatchChars(middle), MatchLength(middle)) > 0)
                low = middle + 1;
            else
                high = middle;
        }
        if (low < MatchCount() && CompareCodePoints(text, count, MatchChars(low), MatchLength(low)) == 0)
            return low;
        return ~low;
    }
    Int MatchCount() const { return _matchOffsets.GetCount() > 0 ? _matchOffsets.GetCount() - 1 : 0; }
    const Utf32Char* MatchChars(Int index) const { return _matchChars.GetFirst() + _matchOffsets.GetFirst()[index]; }
    Int MatchLength(Int index) const { return _matchOffsets.GetFirst()[index + 1] - _matchOffsets.GetFirst()[index]; }
    Bool MayStartOperator(Utf32Char c) const
    {
        if (c >= 128)
            return _nonAsciiStart;
        return (_operatorStarts[c >> 6] >> (c & 63)) & 1;
    }
    // Builds the matching table from the operator list.
    [[nodiscard]] Result<void> BuildMatchTable();

    [[nodiscard]] Result<LEXERSYMBOL> ReadSymbol(ReadSymbolFlags flags);
    [[nodiscard]] Result<LEXERSYMBOL> ReadString(Utf32Char quote);
    [[nodiscard]] Result<LEXERSYMBOL> ReadOperatorOrCharacter(Utf32Char c);
    [[nodiscard]] Result<void> RewindStream();

    // The interface's operations.
    static void Free(LexerObjectImpl* self);
    static LexerObjectImpl* Alloc(const SourceLocation& location);
    static Result<void> Init(LexerObjectImpl* self, UrlOrInputStream& input, LexerFlags flags, const String& escapes,
                             const StreamConversionRef& conversion, ReadSymbolFlags readFlags);
    static Result<void> AddOperator(LexerObjectImpl* self, const String& op);
    static Result<void> Close(LexerObjectImpl* self);
    static Result<Utf32Char> ReadNextChar(LexerObjectImpl* self);
    static Result<Bool> SkipSpaces(LexerObjectImpl* self);
    // SkipSpaces; before a symbol (symbol true) the first character of the symbol may be left in the input
    // buffer instead of being read and put back.
    [[nodiscard]] Result<Bool> SkipSpacesBefore(Bool symbol);
    static Result<Bool> SkipLineToEnd(LexerObjectImpl* self, Bool collect);
    static Result<LEXERSYMBOL> ReadNextSymbol(LexerObjectImpl* self, ReadSymbolFlags flags);
    static Result<void> ReadNextSymbolExpected(LexerObjectImpl* self, LEXERSYMBOL expected, ReadSymbolFlags flags);
    static void RewindSymbol(LexerObjectImpl* self);
    static LEXERSYMBOL GetSymbol(const LexerObjectImpl* self);
    static Int GetLeadingSpace(const LexerObjectImpl* self);
    static String GetIdent(const LexerObjectImpl* self);
    static Result<void> GetFloat32(const LexerObjectImpl* self, Float32& value);
    static Result<void> GetFloat64(const LexerObjectImpl* self, Float64& value);
    static Result<void> GetInt32(const LexerObjectImpl* self, Int32& value);
    static Result<void> GetInt64(const LexerObjectImpl* self, Int64& value);
    static Result<void> GetUInt32(const LexerObjectImpl* self, UInt32& value);
    static Result<void> GetUInt64(const LexerObjectImpl* self, UInt64& value);
    static Result<Int> GetCurrentReadPosition(const LexerObjectImpl* self);
    static Result<Int> GetSymbolPosition(const LexerObjectImpl* self);
    static Bool CheckIdentText(const LexerObjectImpl* self, const Char* text);
    static Bool CheckIdentString(const LexerObjectImpl* self, const String& text);
    static Int GetLine(const LexerObjectImpl* self);
    static void SetStringQuoteCharacters(LexerObjectImpl* self, const String& characters);
};

namespace
{

void DestroyLexer(void* block)
{
    static_cast<LexerObjectImpl*>(block)->~LexerObjectImpl();
}

// The symbol text as a string; the empty string when memory is short. The lexer's record is reused when no
// string handed out before still refers to it (a held one keeps its text: a new record is made instead).
const String& TextOf(const LexerObjectImpl& self)
{
    String& text = self._symbolString;
    const Int count = self._text->GetCount();
    if (count == 0)
    {
        text.Reset();
        return text;
    }
    // Asked again for the same text: the string as it is (a caller may still hold it).
    const Utf32Char* chars = self._text->GetFirst();
    if (const XStringImpl* held = text.GetHeldImpl(); held && held->Length() == count)
    {
        Int same = 0;
        while (same < count && held->CharAt(same) == chars[same])
            ++same;
        if (same == count)
            return text;
    }
    XStringImpl* record = String::MakeWritable(text, String::WRITABLE_DISCARD_CONTENT);
    if (!record)
    {
        text.Reset();
        return text;
    }
    // Emptied with its storage kept, then filled at the width the characters need.
    record->_byteLength = 0;
    record->_mode = XSTRINGMODE::BIT7;
    record->_shift = 0;
    if (!XStringImpl::AppendChars(record, chars, count))
        text.Reset();
    return text;
}

// The number getters: the symbol must be a NUMBER, whose text the reader parses; value 0 on failure.
template <typename T>
Result<void> GetNumber(const LexerObjectImpl* self, T& value, Result<void> (*reader)(const String&, T&, Bool))
{
    value = T(0);
    if (!self || self->_symbol != LEXERSYMBOL::NUMBER)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, LEXER_INVALID_SYMBOL_MESSAGE);
    Result<void> read = reader(TextOf(*self), value, false);
    if (!read)
        value = T(0);
    return read;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Life cycle and settings
// ---------------------------------------------------------------------------------------------------------

LexerObjectImpl* LexerObjectImpl::Alloc(const SourceLocation& location)
{
    void* block = System::Alloc(Int(sizeof(LexerObjectImpl)), location);
    if (!block)
        return nullptr;
    SetReferenceCountWord(block, 0);
    auto* self = new (block) LexerObjectImpl();
    // A missing table is reported by Init.
    if (self->_classes.Resize(LEXER_CLASS_TABLE_SIZE))
        FillClassTable(self->_classes.GetFirst());
    static constexpr Utf32Char QUOTES[] = {U'"', U'\''};
    if (!self->_quotes.SetUtf32(QUOTES, 2))
    {
        System::PrivateFreeWithDestructor(block, &DestroyLexer);
        return nullptr;
    }
    return self;
}

void LexerObjectImpl::Free(LexerObjectImpl* self)
{
    if (!self)
        return;
    (void)Close(self);
    System::PrivateFreeWithDestructor(self, &DestroyLexer);
}

Result<void> LexerObjectImpl::Init(LexerObjectImpl* self, UrlOrInputStream& input, LexerFlags flags,
                                   const String& escapes, const StreamConversionRef& conversion,
                                   ReadSymbolFlags readFlags)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // An input still open from an earlier Init is detached first.
    if (self->_stream)
    {
        Result<void> closed = Close(self);
        if (!closed)
            return closed;
    }
    self->_conversion = conversion;
    self->_input = std::move(input);
    Result<InputStreamRef*> stream = self->_input.GetInputStream();
    if (!stream)
        return stream.GetError();
    if (!stream.GetValue() || !*stream.GetValue())
        return NullptrError::Create(ZELVO_SOURCE_LOCATION, LEXER_INVALID_STREAM_MESSAGE);
    self->_stream = stream.GetValue();

    self->_lineStart = true;
    self->_flags = flags;
    StreamConversionRef decoder;
    if (conversion)
    {
        if (HasAny(flags, LexerFlags::REWIND_WHEN_DONE))
        {
            if (!self->_stream->SeekSupported())
                return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, LEXER_REWIND_NEEDS_SEEK_MESSAGE);
            Result<StreamConversionRef> counterpart = MakeCounterpart(conversion);
            if (!counterpart)
                return counterpart.GetError();
            self->_rewindConversion = std::move(counterpart).GetValue();
        }
        decoder = conversion;
    }
    else
    {
        self->_rewindConversion.Reset();
        Result<StreamConversionRef> made = MakeDefaultDecoder();
        if (!made)
            return made.GetError();
        decoder = std::move(made).GetValue();
    }
    Result<StreamConversionReader> reader = decoder->ConvertToReader(*self->_stream);
    if (!reader)
        return reader.GetError();
    self->_reader = std::move(reader).GetValue();
    if (self->_reader.GetElementSize() != Int(sizeof(Utf32Char)))
    {
        self->_reader.Reset();
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The conversion does not produce code points.");
    }
    self->_escapes = escapes;

    if (self->_classes.GetCount() != LEXER_CLASS_TABLE_SIZE)
        return OutOfMemory(__LINE__);
    if (HasAny(flags, LexerFlags::DOLLAR_IN_IDENT))
        self->_classes.GetFirst()[Int('$')] = LEXER_CLASS_IDENTIFIER;

    if (!self->_buffer.SetCapacityHint(LEXER_INPUT_BUFFER_SIZE))
        return OutOfMemory(__LINE__);
    self->_buffer.Flush();
    self->_bufferPosition = 0;
    self->_bufferedCount = 0;
    self->_lastFolded = false;
    self->_lastWasEnd = false;

    Result<LEXERSYMBOL> first = ReadNextSymbol(self, readFlags);
    if (!first)
        return first.GetError();
    return OK;
}

Result<void> LexerObjectImpl::RewindStream()
{
    // What the lexer holds but has not consumed: the characters pushed back, the rest of the input buffer and
    // what the reader converted but did not hand out yet, in this order.
    const Block<const UChar> converted = _reader.GetPendingOutput();
    CodePoints unread;
    for (Int i = _pushedBack.GetCount() - 1; i >= 0; --i)
    {
        const Utf32Char c = _pushedBack.GetFirst()[i];
        const Utf32Char plain = c & ~PAIR_FLAG;
        if (!unread.Append(plain) || ((c & PAIR_FLAG) && !unread.Append(plain == LF ? CR : LF)))
            return OutOfMemory(__LINE__);
    }
    if (!unread.Insert(unread.GetCount(),
                       Block<const Utf32Char>(_buffer.GetFirst() + _bufferPosition, _bufferedCount)) ||
        !unread.Insert(unread.GetCount(),
                       Block<const Utf32Char>(reinterpret_cast<const Utf32Char*>(converted.GetFirst()),
                                              converted.GetCount() / Int(sizeof(Utf32Char)))))
        return OutOfMemory(__LINE__);
    BaseArray<Char> bytes;
    if (unread.GetCount() > 0)
    {
        Result<void> encoded = ConvertWholeBlock(_rewindConversion, unread.GetFirst(), unread.GetCount(), bytes);
        if (!encoded)
            return encoded;
    }
    const Int back = bytes.GetCount() + _reader.GetPendingSourceByteCount();
    if (back == 0)
        return OK;
    Result<Int64> position = _stream->GetPosition();
    if (!position)
        return position.GetError();
    return _stream->Seek(position.GetValue() - back);
}

Result<void> LexerObjectImpl::Close(LexerObjectImpl* self)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Result<void> result;
    if (self->_stream && self->_rewindConversion)
        result = self->RewindStream();
    // The input is closed in every case (a stream it opened from its path); the first error is answered.
    Result<void> closed = self->_input.Close();
    if (result && !closed)
        result = closed;
    self->_reader.Reset();
    self->_pendingError = Error();
    self->_stream = nullptr;
    self->_buffer.Reset();
    self->_bufferPosition = 0;
    self->_bufferedCount = 0;
    self->_pushedBack.Flush();
    return result;
}

Result<void> LexerObjectImpl::AddOperator(LexerObjectImpl* self, const String& op)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // Binary search in the list's order: the first index whose entry is not below op.
    Int low = 0;
    Int high = self->_operators.GetCount();
    while (low < high)
    {
        const Int middle = low + (high - low) / 2;
        if (CompareOperators(self->_operators.GetFirst()[middle], op) == COMPARERESULT::LESS)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < self->_operators.GetCount() && self->_operators.GetFirst()[low].Compare(op) == COMPARERESULT::EQUAL)
        return OK;

    if (!self->_operators.Insert(low, Block<const String>(&op, 1)))
        return OutOfMemory(__LINE__);
    Result<void> built = self->BuildMatchTable();
    if (!built)
        self->_operators.Erase(low);
    return built;
}

Result<void> LexerObjectImpl::BuildMatchTable()
{
    // The operators' code points and their order by code points (operators are few, so an insertion sort).
    const Int count = _operators.GetCount();
    CodePoints chars;
    BaseArray<Int> offsets;
    BaseArray<Int> order;
    if (!offsets.Resize(count + 1) || !order.Resize(count))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < count; ++i)
    {
        offsets.GetFirst()[i] = chars.GetCount();
        if (!AppendCodePoints(chars, _operators.GetFirst()[i]))
            return OutOfMemory(__LINE__);
    }
    offsets.GetFirst()[count] = chars.GetCount();
    const Int* at = offsets.GetFirst();
    Int* sorted = order.GetFirst();
    for (Int i = 0; i < count; ++i)
    {
        Int j = i;
        while (j > 0 &&
               CompareCodePoints(chars.GetFirst() + at[i], at[i + 1] - at[i], chars.GetFirst() + at[sorted[j - 1]],
                                 at[sorted[j - 1] + 1] - at[sorted[j - 1]]) < 0)
        {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = i;
    }

    CodePoints matchChars;
    BaseArray<Int> matchOffsets;
    if (!matchChars.SetCapacityHint(chars.GetCount()) || !matchOffsets.Resize(count + 1))
        return OutOfMemory(__LINE__);
    UInt64 starts[2] = {0, 0};
    UInt64 singles[2] = {0, 0};
    Bool nonAscii = false;
    BaseArray<UInt64> pairs;
    if (count > 0 && !pairs.Resize(4 * 128))
        return OutOfMemory(__LINE__);
    for (Int k = 0; k < count; ++k)
    {
        const Int i = sorted[k];
        const Utf32Char* op = chars.GetFirst() + at[i];
        const Int length = at[i + 1] - at[i];
        if (length == 1 && op[0] < 128)
            singles[op[0] >> 6] |= UInt64(1) << (op[0] & 63);
        if (length >= 2 && op[0] < 128 && op[1] < 128)
        {
            UInt64* row = pairs.GetFirst() + 4 * op[0];
            row[op[1] >> 6] |= UInt64(1) << (op[1] & 63);
            if (length == 2)
                row[2 + (op[1] >> 6)] |= UInt64(1) << (op[1] & 63);
        }
        matchOffsets.GetFirst()[k] = matchChars.GetCount();
        if (!matchChars.Insert(matchChars.GetCount(),
                               Block<const Utf32Char>(chars.GetFirst() + at[i], at[i + 1] - at[i])))
            return OutOfMemory(__LINE__);
        if (at[i + 1] > at[i])
        {
            const Utf32Char first = chars.GetFirst()[at[i]];
            if (first < 128)
                starts[first >> 6] |= UInt64(1) << (first & 63);
            else
                nonAscii = true;
        }
    }
    matchOffsets.GetFirst()[count] = matchChars.GetCount();
    _matchChars = std::move(matchChars);
    _matchOffsets = std::move(matchOffsets);
    _operatorStarts[0] = starts[0];
    _operatorStarts[1] = starts[1];
    _nonAsciiStart = nonAscii;
    _singleOperators[0] = singles[0];
    _singleOperators[1] = singles[1];
    _pairs = std::move(pairs);
    return OK;
}

void LexerObjectImpl::RewindSymbol(LexerObjectImpl* self)
{
    if (self)
        self->_rewind = true;
}

LEXERSYMBOL LexerObjectImpl::GetSymbol(const LexerObjectImpl* self)
{
    return self ? self->_symbol : LEXERSYMBOL::NONE;
}

Int LexerObjectImpl::GetLeadingSpace(const LexerObjectImpl* self)
{
    return self ? self->_leadingSpace : 0;
}

Int LexerObjectImpl::GetLine(const LexerObjectImpl* self)
{
    return self ? self->_line : 0;
}

Result<Int> LexerObjectImpl::GetCurrentReadPosition(const LexerObjectImpl* self)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    return self->_readPosition;
}

Result<Int> LexerObjectImpl::GetSymbolPosition(const LexerObjectImpl* self)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    return self->_symbolPosition;
}

void LexerObjectImpl::SetStringQuoteCharacters(LexerObjectImpl* self, const String& characters)
{
    if (self)
        self->_quotes = characters;
}

// ---------------------------------------------------------------------------------------------------------
// Reading characters, spaces and lines
// ---------------------------------------------------------------------------------------------------------

Result<Utf32Char> LexerObjectImpl::ReadNextChar(LexerObjectImpl* self)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    return self->NextChar();
}

Result<Bool> LexerObjectImpl::SkipSpaces(LexerObjectImpl* self)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    return self->SkipSpacesBefore(false);
}

Result<Bool> LexerObjectImpl::SkipSpacesBefore(Bool symbol)
{
    LexerObjectImpl* self = this;
    enum class COMMENT
    {
        NONE,
        LINE,
        BLOCK
    };
    COMMENT comment = COMMENT::NONE;
    // Inside a block comment: the last character was a '*', so the next one decides whether it ends.
    Bool star = false;
    const Bool newlineSymbols = self->HasFlag(LexerFlags::NEWLINE_SYMBOLS);
    const Bool hashComments = self->HasFlag(LexerFlags::HASH_COMMENTS);
    self->_leadingSpace = 0;
    for (;;)
    {
        if (comment != COMMENT::BLOCK)
            self->TakeBlankRun(comment == COMMENT::LINE);
        // Before a symbol, its first character stays in the input buffer when it is plainly no space: the
        // symbol reads it from there as it would have read it back (same positions, no line end).
        if (symbol && comment == COMMENT::NONE && self->_pushedBack.GetCount() == 0 && self->_bufferedCount > 0)
        {
            const Utf32Char c = self->_buffer.GetFirst()[self->_bufferPosition];
            if (c != 0 && c != ' ' && c != TAB && !IsLineEnd(c) && !(c == '#' && hashComments) &&
                !(c == '/' && !hashComments))
                return true;
        }
        Result<Utf32Char> read = self->NextChar();
        if (!read)
            return read.GetError();
        const Utf32Char c = read.GetValue();
        if (IsLineEnd(c))
        {
            ++self->_leadingSpace;
            if (newlineSymbols)
            {
                Result<void> pushed = self->PushBack(c);
                if (!pushed)
                    return pushed.GetError();
                return true;
            }
            if (comment == COMMENT::LINE)
                comment = COMMENT::NONE;
            star = false;
            continue;
        }
        if (c == 0)
            return false;
        if (comment == COMMENT::LINE)
            continue;
        if (comment == COMMENT::BLOCK)
        {
            if (star && c == '/')
                comment = COMMENT::NONE;
            star = c == '*';
            continue;
        }
        if (c == TAB)
        {
            self->_leadingSpace = self->_leadingSpace / 8 * 8 + 8;
            continue;
        }
        if (c == ' ')
        {
            ++self->_leadingSpace;
            continue;
        }
        if (c == '#' && hashComments)
        {
            comment = COMMENT::LINE;
            continue;
        }
        if (c == '/' && !hashComments)
        {
            Result<Utf32Char> next = self->NextChar();
            if (!next)
                return next.GetError();
            const Utf32Char d = next.GetValue();
            if (d == '*')
            {
                comment = COMMENT::BLOCK;
                star = false;
                continue;
            }
            if (d == '/')
            {
                comment = COMMENT::LINE;
                continue;
            }
            if (d == 0)
                return false;
            const Utf32Char both[] = {c, d};
            Result<void> pushed = self->PushBack(both, 2);
            if (!pushed)
                return pushed.GetError();
            return true;
        }
        Result<void> pushed = self->PushBack(c);
        if (!pushed)
            return pushed.GetError();
        return true;
    }
}

Result<Bool> LexerObjectImpl::SkipLineToEnd(LexerObjectImpl* self, Bool collect)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (collect)
    {
        self->_text->Flush();
        self->_symbol = LEXERSYMBOL::NONE;
    }
    for (;;)
    {
        Result<Utf32Char> read = self->NextChar();
        if (!read)
            return read.GetError();
        const Utf32Char c = read.GetValue();
        if (c == 0)
            return false;
        if (!IsLineEnd(c))
        {
            if (collect)
            {
                Result<void> appended = self->AppendToText(c);
                if (!appended)
                    return appended.GetError();
            }
            continue;
        }
        if (self->HasFlag(LexerFlags::NEWLINE_SYMBOLS))
        {
            Result<void> pushed = self->PushBack(c);
            if (!pushed)
                return pushed.GetError();
            if (collect)
                self->_symbol = LEXERSYMBOL::NEWLINE;
            return true;
        }
        // Further empty lines, then the blanks in front of the next character.
        for (;;)
        {
            Result<Utf32Char> next = self->NextChar();
            if (!next)
                return next.GetError();
            const Utf32Char d = next.GetValue();
            if (d == 0)
                return false;
            if (IsLineEnd(d) || d == ' ' || d == TAB)
                continue;
            Result<void> pushed = self->PushBack(d);
            if (!pushed)
                return pushed.GetError();
            return true;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------------------------------------

Result<LEXERSYMBOL> LexerObjectImpl::ReadNextSymbol(LexerObjectImpl* self, ReadSymbolFlags flags)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (self->_rewind)
    {
        self->_rewind = false;
        return self->_symbol;
    }
    return self->ReadSymbol(flags);
}

Result<LEXERSYMBOL> LexerObjectImpl::ReadSymbol(ReadSymbolFlags flags)
{
    _textIndex ^= 1;
    _text = &_texts[_textIndex];
    _text->Flush();
    _symbol = LEXERSYMBOL::NONE;

    Result<Bool> waiting = SkipSpacesBefore(true);
    if (!waiting)
        return waiting.GetError();
    if (!waiting.GetValue())
    {
        _symbol = LEXERSYMBOL::ENDOFFILE;
        return _symbol;
    }
    if (_lineStart && HasFlag(LexerFlags::NEWLINE_ADDS_SPACE))
        ++_leadingSpace;
    _lineStart = false;

    // The waiting characters came from the buffer one after the other, so the first of them is the symbol's.
    const Int waitingCount = _pushedBack.GetCount();
    Result<Utf32Char> first = NextChar();
    if (!first)
        return first.GetError();
    const Utf32Char c = first.GetValue();
    _symbolPosition = waitingCount > 1 ? _lastCharPosition - (waitingCount - 1) : _lastCharPosition;

    const Bool noSigns = HasAny(flags, ReadSymbolFlags::NO_SIGNS_IN_NUMBERS);
    if (!HasAny(flags, ReadSymbolFlags::NO_NUMBERS) && (IsDigit(c) || c == '.' || (c == '-' && !noSigns)))
    {
        Result<void> appended = AppendToText(c);
        if (!appended)
            return appended.GetError();
        Result<Utf32Char> second = NextChar();
        if (!second)
            return second.GetError();
        Utf32Char d = second.GetValue();
        if (c == '.' && !IsDigit(d))
        {
            Result<void> pushed = PushBack(d);
            if (!pushed)
                return pushed.GetError();
            return ReadOperatorOrCharacter(c);
        }
        auto continues = [noSigns](Utf32Char e)
        { return IsHexLetter(e) || IsDigit(e) || e == '.' || (IsSign(e) && !noSigns); };
        if (continues(d) || (c == '0' && (d == 'x' || d == 'X')))
        {
            do
            {
                appended = AppendToText(d);
                if (!appended)
                    return appended.GetError();
                // The rest of the number the input buffer holds, in one step.
                if (!TakeRun(continues))
                    return OutOfMemory(__LINE__);
                Result<Utf32Char> next = NextChar();
                if (!next)
                    return next.GetError();
                d = next.GetValue();
            } while (continues(d));
        }
        Result<void> pushed = PushBack(d);
        if (!pushed)
            return pushed.GetError();
        _symbol = LEXERSYMBOL::NUMBER;
        return _symbol;
    }

    const Bool nonAscii = HasFlag(LexerFlags::NONASCII_IN_IDENT);
    if ((c < 128 && ClassOf(c) == LEXER_CLASS_IDENTIFIER) || (c >= 128 && nonAscii))
    {
        const Bool at = HasFlag(LexerFlags::AT_IN_IDENT);
        Utf32Char e = c;
        for (;;)
        {
            Result<void> appended = AppendToText(e);
            if (!appended)
                return appended.GetError();
            if (!TakeIdentifierRun())
                return OutOfMemory(__LINE__);
            Result<Utf32Char> next = NextChar();
            if (!next)
                return next.GetError();
            e = next.GetValue();
            const Bool continues = e != 0 && ((e < 128 && ClassOf(e) == LEXER_CLASS_IDENTIFIER) || (e == '@' && at) ||
                                              (e >= 128 && nonAscii));
            if (!continues)
                break;
        }
        Result<void> pushed = PushBack(e);
        if (!pushed)
            return pushed.GetError();
        _symbol = LEXERSYMBOL::IDENTIFIER;
        return _symbol;
    }

    if (HasAny(flags, ReadSymbolFlags::STRINGS) && Contains(_quotes, c))
        return ReadString(c);

    Result<void> appended = AppendToText(c);
    if (!appended)
        return appended.GetError();
    return ReadOperatorOrCharacter(c);
}

Result<LEXERSYMBOL> LexerObjectImpl::ReadString(Utf32Char quote)
{
    _stringText.Flush();
    _text = &_stringText;
    const Bool doubled = HasFlag(LexerFlags::DOUBLED_QUOTES);
    const Bool escapesHere = quote == '"' || HasFlag(LexerFlags::ESCAPES_IN_ALL_QUOTES);
    const Bool onlyQuotes = HasFlag(LexerFlags::ESCAPE_ONLY_QUOTES);
    const Bool cEscapes = HasFlag(LexerFlags::C_ESCAPES);
    auto unterminated = [this]() -> Result<LEXERSYMBOL>
    {
        _stringText.Flush();
        _symbol = LEXERSYMBOL::ENDOFFILE;
        return _symbol;
    };
    for (;;)
    {
        Result<Utf32Char> read = NextChar();
        if (!read)
            return read.GetError();
        const Utf32Char q = read.GetValue();
        if (q == 0)
            return unterminated();
        if (q == quote)
        {
            if (!doubled)
                break;
            Result<Utf32Char> next = NextChar();
            if (!next)
                return next.GetError();
            if (next.GetValue() == quote)
            {
                Result<void> appended = AppendToText(quote);
                if (!appended)
                    return appended.GetError();
                continue;
            }
            Result<void> pushed = PushBack(next.GetValue());
            if (!pushed)
                return pushed.GetError();
            break;
        }
        if (escapesHere && Contains(_escapes, q))
        {
            Result<Utf32Char> next = NextChar();
            if (!next)
                return next.GetError();
            const Utf32Char n = next.GetValue();
            if (n == 0)
                return unterminated();
            Utf32Char out[2] = {n, 0};
            Int outCount = 1;
            if (onlyQuotes)
            {
                if (n != quote)
                    out[0] = q, out[1] = n, outCount = 2;
            }
            else if (cEscapes && (n == 'n' || n == 'r' || n == 't'))
                out[0] = n == 'n' ? LF : (n == 'r' ? CR : TAB);
            else if (n != quote && n != q)
                out[0] = q, out[1] = n, outCount = 2;
            for (Int i = 0; i < outCount; ++i)
            {
                Result<void> appended = AppendToText(out[i]);
                if (!appended)
                    return appended.GetError();
            }
            continue;
        }
        Result<void> appended = AppendToText(q);
        if (!appended)
            return appended.GetError();
    }
    _symbol = quote == '"' ? LEXERSYMBOL::STRING : LEXERSYMBOL::STRINGCHR;
    return _symbol;
}

Result<LEXERSYMBOL> LexerObjectImpl::ReadOperatorOrCharacter(Utf32Char c)
{
    Int best = 0;
    if (MatchCount() > 0 && MayStartOperator(c))
    {
        for (;;)
        {
            const Utf32Char* text = _text->GetFirst();
            const Int length = _text->GetCount();
            // Whether the text begins an operator, and whether it is one.
            Bool prefix;
            Bool exact;
            if (length <= 2 && text[0] < 128 && (length == 1 || text[1] < 128) && _pairs.GetCount() > 0)
            {
                auto has = [](const UInt64* mask, Utf32Char e) { return ((mask[e >> 6] >> (e & 63)) & 1) != 0; };
                if (length == 1)
                {
                    prefix = MayStartOperator(text[0]);
                    exact = has(_singleOperators, text[0]);
                }
                else
                {
                    const UInt64* row = _pairs.GetFirst() + 4 * text[0];
                    prefix = has(row, text[1]);
                    exact = has(row + 2, text[1]);
                }
            }
            else
            {
                const Int found = SearchOperator(text, length);
                const Int at = found >= 0 ? found : ~found;
                // The text is a prefix of the entry at (or after) its place, or of none.
                prefix = at < MatchCount() && MatchLength(at) >= length &&
                         CompareCodePoints(text, length, MatchChars(at), length) == 0;
                exact = found >= 0;
            }
            if (!prefix)
                break;
            if (exact)
                best = length;
            Result<Utf32Char> next = NextChar();
            if (!next)
                return next.GetError();
            Result<void> appended = AppendToText(next.GetValue());
            if (!appended)
                return appended.GetError();
            // The code point 0 ends the input and never matches a character of an operator; reading on would
            // take more ends, which the push-back below would then count as characters read.
            if (next.GetValue() == 0)
                break;
        }
        const Int keep = best > 1 ? best : 1;
        Result<void> pushed = PushBack(_text->GetFirst() + keep, _text->GetCount() - keep);
        if (!pushed)
            return pushed.GetError();
        _text->PrivateSetCount(keep);
        if (best > 0)
        {
            _symbol = LEXERSYMBOL::OPERATOR;
            return _symbol;
        }
    }
    if (c >= 128)
        _symbol = LEXERSYMBOL::NONE;
    else
    {
        const UChar cls = ClassOf(c);
        const Bool plain = cls == 0 || cls == 1 || cls == 2 || cls == LEXER_CLASS_IDENTIFIER || cls == 6;
        _symbol = plain ? LEXERSYMBOL::ILLEGAL : LEXERSYMBOL(cls);
    }
    if (_symbol == LEXERSYMBOL::NEWLINE)
        _lineStart = true;
    return _symbol;
}

Result<void> LexerObjectImpl::ReadNextSymbolExpected(LexerObjectImpl* self, LEXERSYMBOL expected, ReadSymbolFlags flags)
{
    Result<LEXERSYMBOL> read = ReadNextSymbol(self, flags);
    if (!read)
        return read.GetError();
    if (read.GetValue() == expected)
        return OK;
    String url = self->_input.GetUrl().GetUrl();
    if (url.IsEmpty() && !url.AppendUtf8("nullptr"))
        return OutOfMemory(__LINE__);
    const Char* expectedName = LexerSymbolName(expected);
    const Char* foundName = LexerSymbolName(read.GetValue());
    return CreateIllegalStateError(
        ZELVO_SOURCE_LOCATION,
        FormattedStringToString(FormatText("@(@): symbol #@ required, but @ found.", url, self->_line,
                                           expectedName ? expectedName : "?", foundName ? foundName : "?")));
}

String LexerObjectImpl::GetIdent(const LexerObjectImpl* self)
{
    return self ? TextOf(*self) : String();
}

Result<void> LexerObjectImpl::GetFloat32(const LexerObjectImpl* self, Float32& value)
{
    return GetNumber<Float32>(self, value, &String::ToFloat32);
}

Result<void> LexerObjectImpl::GetFloat64(const LexerObjectImpl* self, Float64& value)
{
    return GetNumber<Float64>(self, value, &String::ToFloat64);
}

Result<void> LexerObjectImpl::GetInt32(const LexerObjectImpl* self, Int32& value)
{
    return GetNumber<Int32>(self, value, &String::ToInt32);
}

Result<void> LexerObjectImpl::GetInt64(const LexerObjectImpl* self, Int64& value)
{
    return GetNumber<Int64>(self, value, &String::ToInt64);
}

Result<void> LexerObjectImpl::GetUInt32(const LexerObjectImpl* self, UInt32& value)
{
    return GetNumber<UInt32>(self, value, &String::ToUInt32);
}

Result<void> LexerObjectImpl::GetUInt64(const LexerObjectImpl* self, UInt64& value)
{
    return GetNumber<UInt64>(self, value, &String::ToUInt64);
}

Bool LexerObjectImpl::CheckIdentText(const LexerObjectImpl* self, const Char* text)
{
    if (!self)
        return false;
    const Utf32Char* chars = self->_text->GetFirst();
    const Int count = self->_text->GetCount();
    if (!text)
        return count == 0;
    Int i = 0;
    for (; text[i] != 0; ++i)
    {
        // A byte taken as a signed value never equals a code point of 128 or more.
        if (i >= count || Int64(chars[i]) != Int64(static_cast<signed char>(text[i])))
            return false;
    }
    return i == count;
}

Bool LexerObjectImpl::CheckIdentString(const LexerObjectImpl* self, const String& text)
{
    if (!self)
        return false;
    const XStringImpl& record = *text.GetImpl();
    const Int count = self->_text->GetCount();
    if (record.Length() != count)
        return false;
    const Utf32Char* chars = self->_text->GetFirst();
    for (Int i = 0; i < count; ++i)
    {
        if (chars[i] != record.CharAt(i))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Names, the handle and the interface
// ---------------------------------------------------------------------------------------------------------

const EnumInfo& GetEnumInfo(LEXERSYMBOL)
{
    return SYMBOL_INFO;
}

const Char* LexerSymbolName(LEXERSYMBOL symbol)
{
    const Int value = Int(symbol);
    return value >= 0 && value < SYMBOL_COUNT ? SYMBOL_NAMES[value] : nullptr;
}

LexerRef LexerRef::Create(const SourceLocation& location)
{
    return Adopt(LexerInterface::Alloc(location));
}

LexerRef LexerRef::Adopt(LexerObjectImpl* object)
{
    LexerRef result;
    if (object)
    {
        SetReferenceCountWord(object, REFERENCE_ONE);
        result.PrivateAdopt(object);
    }
    return result;
}

Result<void> LexerRef::Init(UrlOrInputStream& input, LexerFlags flags, const String& escapeCharacters,
                            const StreamConversionRef& conversion, ReadSymbolFlags readFlags) const
{
    return LexerInterface::Init(Get(), input, flags, escapeCharacters, conversion, readFlags);
}

Result<void> LexerRef::AddOperator(const String& op) const
{
    return LexerInterface::AddOperator(Get(), op);
}

Result<void> LexerRef::Close() const
{
    return LexerInterface::Close(Get());
}

Result<Utf32Char> LexerRef::ReadNextChar() const
{
    return LexerInterface::ReadNextChar(Get());
}

Result<Bool> LexerRef::SkipSpaces() const
{
    return LexerInterface::SkipSpaces(Get());
}

Result<Bool> LexerRef::SkipLineToEnd(Bool collect) const
{
    return LexerInterface::SkipLineToEnd(Get(), collect);
}

Result<LEXERSYMBOL> LexerRef::ReadNextSymbol(ReadSymbolFlags flags) const
{
    return LexerInterface::ReadNextSymbol(Get(), flags);
}

Result<void> LexerRef::ReadNextSymbolExpected(LEXERSYMBOL expected, ReadSymbolFlags flags) const
{
    return LexerInterface::ReadNextSymbolExpected(Get(), expected, flags);
}

void LexerRef::RewindSymbol() const
{
    LexerInterface::RewindSymbol(Get());
}

LEXERSYMBOL LexerRef::GetSymbol() const
{
    return LexerInterface::GetSymbol(Get());
}

Int LexerRef::GetLeadingSpace() const
{
    return LexerInterface::GetLeadingSpace(Get());
}

String LexerRef::GetIdent() const
{
    return LexerInterface::GetIdent(Get());
}

Result<void> LexerRef::GetFloat(Float32& value) const
{
    return LexerInterface::GetFloat32(Get(), value);
}

Result<void> LexerRef::GetFloat(Float64& value) const
{
    return LexerInterface::GetFloat64(Get(), value);
}

Result<void> LexerRef::GetInt(Int32& value) const
{
    return LexerInterface::GetInt32(Get(), value);
}

Result<void> LexerRef::GetInt(Int64& value) const
{
    return LexerInterface::GetInt64(Get(), value);
}

Result<void> LexerRef::GetUInt(UInt32& value) const
{
    return LexerInterface::GetUInt32(Get(), value);
}

Result<void> LexerRef::GetUInt(UInt64& value) const
{
    return LexerInterface::GetUInt64(Get(), value);
}

Result<Int> LexerRef::GetCurrentReadPosition() const
{
    return LexerInterface::GetCurrentReadPosition(Get());
}

Result<Int> LexerRef::GetSymbolPosition() const
{
    return LexerInterface::GetSymbolPosition(Get());
}

Bool LexerRef::CheckIdent(const Char* text) const
{
    return LexerInterface::CheckIdentText(Get(), text);
}

Bool LexerRef::CheckIdent(const String& text) const
{
    return LexerInterface::CheckIdentString(Get(), text);
}

Int LexerRef::GetLine() const
{
    return LexerInterface::GetLine(Get());
}

void LexerRef::SetStringQuoteCharacters(const String& characters) const
{
    LexerInterface::SetStringQuoteCharacters(Get(), characters);
}

Block<const String> PrivateGetLexerOperators(const LexerObjectImpl* self)
{
    return self ? self->_operators.GetBlock() : Block<const String>();
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(LexerInterface, "net.zelvo.interface.lexer", ZELVO_LEXER_METHODS, LexerObjectImpl);

#define ZELVO_DETAIL_FILL_LEXER_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &LexerObjectImpl::NAME;
void FillLexerMethodTable(LexerInterface::MTable& table)
{
    ZELVO_LEXER_METHODS(ZELVO_DETAIL_FILL_LEXER_SLOT)
}
#undef ZELVO_DETAIL_FILL_LEXER_SLOT

// ---------------------------------------------------------------------------------------------------------
// The data type of the lexer objects
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND LEXER_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;
static_assert(UInt64(LEXER_VALUEKIND) == 0x2000400000800, "the kind bits of the lexer type");

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_lexerType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), LEXER_TYPE_NAME, &g_kernelModule};

LexerObjectImpl* LexerOf(const void* value)
{
    return static_cast<LexerObjectImpl*>(const_cast<void*>(value));
}

void ReleaseLexerInstance(const DataTypeImpl*, const void* instance)
{
    if (instance && ReleaseReference(instance))
        LexerInterface::Free(LexerOf(instance));
}

String LexerToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return IdAtAddressToString(LexerInterface::_record._id, value);
}

Result<void*> NewLexerInstance(const DataTypeImpl*)
{
    LexerObjectImpl* object = LexerInterface::Alloc(ZELVO_SOURCE_LOCATION);
    if (!object)
        return OutOfMemory(__LINE__);
    // An instance carries one reference, its maker's.
    SetReferenceCountWord(object, REFERENCE_ONE);
    return static_cast<void*>(object);
}

Bool IsFilled(const DataTypeImpl& record)
{
    return record._valueKind == LEXER_VALUEKIND;
}

constexpr HandleTypeOperations LEXER_TYPE_OPERATIONS{&ReleaseLexerInstance,      &LexerToString,
                                                     &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
                                                     &UndefinedHandleHashCode,   &UndefinedHandleUniqueHashCode,
                                                     &UndefinedHandleDescribeIO, &NewLexerInstance};

Result<void> MakeLexerType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second, LEXER_VALUEKIND,
                              LEXER_TYPE_OPERATIONS);
}

void DestructLexerType()
{
    DataTypeImpl::DestructStatic(g_lexerType.Get());
}

Result<void> StartLexer(ImplementationDefinition&)
{
    return OK;
}

void StopLexer(ImplementationDefinition&) {}

} // namespace

const DataTypeImpl* LexerType()
{
    return &g_lexerType.Get();
}

namespace
{
// The unit's initialization: the data type, when its maker could not enter it yet.
Result<void> InitLexerUnit()
{
    if (!IsFilled(g_lexerType.Get()))
        return OK;
    return PrivateRegisterDataTypeOnce(g_lexerType.Get(), false);
}
} // namespace

constinit ImplementationDefinition g_lexerImplementation{};

// The registry the data type is entered into; the use of it lets the registry's unit start first.
ZELVO_DECLARATION_REGISTER(g_lexerDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");
// The factory entry of the default decoder, which the lexer uses by id.
ZELVO_DECLARATION_REGISTER(g_lexerUtfTextDecoderEntry, DECLARATION, "net.zelvo.streamconversion.utftext.decoder");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_lexerImplementation, LexerInterface::_record, ::zelvoFileRegistration.unit, __FILE__,
                            LEXER_IMPLEMENTATION_FLAGS);
    g_lexerImplementation._implementationName = LEXER_IMPLEMENTATION_NAME;
    g_lexerImplementation._filler = &detail::FillMethodTable<LexerInterface, &FillLexerMethodTable>;
    g_lexerImplementation._init = &StartLexer; g_lexerImplementation._stop = &StopLexer;
    g_lexerImplementation._makeDataType = &MakeLexerType; g_lexerImplementation._staticDataType = &g_lexerType.Get())
static AtBinaryExit g_destructLexerType{&DestructLexerType};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitLexerUnit, nullptr,
                      {zelvo::StringInterface::_record, "zelvo/string.h"},
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"},
                      {zelvo::g_lexerDataTypeRegistry, "zelvo/registrybase.h"},
                      {zelvo::StringConversionInterface::_record, "zelvo/stringconversion.h"})
