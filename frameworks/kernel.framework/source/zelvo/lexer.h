// The lexer: cuts a text stream into symbols (identifiers, numbers, quoted strings, operators, punctuation and,
// on request, line ends) for the hand-written parsers of the kernel and its modules. A zelvo::LexerRef is a
// counted reference to one lexer object, whose operations are those of the static interface
// net.zelvo.interface.lexer, implemented by LexerObjectImpl.
//
// The object reads code points through a stream conversion: by default a decoder of UTF-8 text, or a
// conversion the caller supplies. Input is decoded in batches of up to 2000 code points into a buffer that
// stays allocated between reads.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/iostream.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"

namespace zelvo
{

// The symbols the lexer reports. Values 7 to 24 are also the character classes of the characters that stand
// for these symbols.
enum class LEXERSYMBOL : UChar
{
    NONE = 0,
    ILLEGAL = 1,
    ENDOFFILE = 2,
    IDENTIFIER = 3,
    STRING = 4,
    STRINGCHR = 5,
    NUMBER = 6,
    NEWLINE = 7,
    CURLYBRACKET_OPEN = 8,
    CURLYBRACKET_CLOSE = 9,
    PARENTHESE_OPEN = 10,
    PARENTHESE_CLOSE = 11,
    SQUAREBRACKET_OPEN = 12,
    SQUAREBRACKET_CLOSE = 13,
    SLASH = 14,
    EQUAL = 15,
    COMMA = 16,
    SEMICOLON = 17,
    COLON = 18,
    PLUS = 19,
    TILDE = 20,
    PREPROCESSOR = 21,
    MULTIPLY = 22,
    PIPE = 23,
    AMPERSAND = 24,
    OPERATOR = 25,
};

// The reflection record of LEXERSYMBOL (type name, one unsigned byte, the 26 names in value order).
const EnumInfo& GetEnumInfo(LEXERSYMBOL);
// The name of a symbol ("IDENTIFIER"), or null for a value that is none.
const Char* LexerSymbolName(LEXERSYMBOL symbol);

// The lexer flags, given to Init and kept until the next Init.
enum class LexerFlags : Int32
{
    NONE = 0,
    // Line ends are returned as NEWLINE symbols instead of being skipped.
    NEWLINE_SYMBOLS = 0x1,
    // At Close the stream is moved back to just after the last character the lexer consumed (needs a
    // supplied conversion and a seekable stream).
    REWIND_WHEN_DONE = 0x2,
    // '$' is an identifier character.
    DOLLAR_IN_IDENT = 0x4,
    // '@' continues an identifier (it cannot start one).
    AT_IN_IDENT = 0x8,
    // Every code point of 128 or more is an identifier character.
    NONASCII_IN_IDENT = 0x10,
    // '#' starts a comment to the end of the line, and '/' never starts a comment.
    HASH_COMMENTS = 0x20,
    // Escape characters work inside strings of every quote character, not only the double quote.
    ESCAPES_IN_ALL_QUOTES = 0x40,
    // An escape character followed by 'n', 'r' or 't' gives line feed, carriage return or tab.
    C_ESCAPES = 0x80,
    // A doubled quote character inside a string stands for one quote character.
    DOUBLED_QUOTES = 0x100,
    // The symbol after a NEWLINE symbol gets one more leading space.
    NEWLINE_ADDS_SPACE = 0x20000000,
    // An escape character only escapes the quote character; before anything else it stays in the text.
    ESCAPE_ONLY_QUOTES = 0x40000000,
};
ZELVO_FLAG_ENUM_OPERATORS(LexerFlags)

// The read flags, given to each ReadNextSymbol.
enum class ReadSymbolFlags : Int32
{
    NONE = 0,
    // Digits, '.' and '-' never start a number; digits start identifiers.
    NO_NUMBERS = 0x1,
    // Quote characters start strings.
    STRINGS = 0x2,
    // '-' does not start a number, and '-' and '+' do not continue one.
    NO_SIGNS_IN_NUMBERS = 0x4,
};
ZELVO_FLAG_ENUM_OPERATORS(ReadSymbolFlags)

// The character classes of the 128 ASCII codes, as a new lexer has them: 4 for identifier characters
// ('a'-'z', 'A'-'Z', '0'-'9', '_'), 2 for the code 0, 7 for line feed and carriage return, the symbol value
// for the characters of LEXERSYMBOL 8 to 24, 0 for every other code.
inline constexpr UChar LEXER_CLASS_IDENTIFIER = 4;
inline constexpr Int LEXER_CLASS_TABLE_SIZE = 128;
// The number of code points one refill of the input buffer asks for.
inline constexpr Int LEXER_INPUT_BUFFER_SIZE = 2000;

struct LexerObjectImpl;
struct DataTypeImpl;

// The operations of net.zelvo.interface.lexer, in slot order. Every operation but Alloc takes the object as
// its first argument; Alloc returns an object that carries no reference yet.
#define ZELVO_LEXER_METHODS(METHOD)                                                                                    \
    METHOD(Free, 0, "", void(LexerObjectImpl*))                                                                        \
    METHOD(Alloc, 0, "", LexerObjectImpl*(const SourceLocation&))                                                      \
    METHOD(Init, 0, "",                                                                                                \
           Result<void>(LexerObjectImpl*, UrlOrInputStream&, LexerFlags, const String&, const StreamConversionRef&,    \
                        ReadSymbolFlags))                                                                              \
    METHOD(AddOperator, 0, "", Result<void>(LexerObjectImpl*, const String&))                                          \
    METHOD(Close, 0, "", Result<void>(LexerObjectImpl*))                                                               \
    METHOD(ReadNextChar, 0, "", Result<Utf32Char>(LexerObjectImpl*))                                                   \
    METHOD(SkipSpaces, 0, "", Result<Bool>(LexerObjectImpl*))                                                          \
    METHOD(SkipLineToEnd, 0, "", Result<Bool>(LexerObjectImpl*, Bool))                                                 \
    METHOD(ReadNextSymbol, 0, "", Result<LEXERSYMBOL>(LexerObjectImpl*, ReadSymbolFlags))                              \
    METHOD(ReadNextSymbolExpected, 0, "", Result<void>(LexerObjectImpl*, LEXERSYMBOL, ReadSymbolFlags))                \
    METHOD(RewindSymbol, 0, "", void(LexerObjectImpl*))                                                                \
    METHOD(GetSymbol, 0, "", LEXERSYMBOL(const LexerObjectImpl*))                                                      \
    METHOD(GetLeadingSpace, 0, "", Int(const LexerObjectImpl*))                                                        \
    METHOD(GetIdent, 0, "", String(const LexerObjectImpl*))                                                            \
    METHOD(GetFloat32, 0, "", Result<void>(const LexerObjectImpl*, Float32&))                                          \
    METHOD(GetFloat64, 0, "", Result<void>(const LexerObjectImpl*, Float64&))                                          \
    METHOD(GetInt32, 0, "", Result<void>(const LexerObjectImpl*, Int32&))                                              \
    METHOD(GetInt64, 0, "", Result<void>(const LexerObjectImpl*, Int64&))                                              \
    METHOD(GetUInt32, 0, "", Result<void>(const LexerObjectImpl*, UInt32&))                                            \
    METHOD(GetUInt64, 0, "", Result<void>(const LexerObjectImpl*, UInt64&))                                            \
    METHOD(GetCurrentReadPosition, 0, "", Result<Int>(const LexerObjectImpl*))                                         \
    METHOD(GetSymbolPosition, 0, "", Result<Int>(const LexerObjectImpl*))                                              \
    METHOD(CheckIdentText, 0, "", Bool(const LexerObjectImpl*, const Char*))                                           \
    METHOD(CheckIdentString, 0, "", Bool(const LexerObjectImpl*, const String&))                                       \
    METHOD(GetLine, 0, "", Int(const LexerObjectImpl*))                                                                \
    METHOD(SetStringQuoteCharacters, 0, "", void(LexerObjectImpl*, const String&))

// "net.zelvo.interface.lexer"
ZELVO_STATIC_INTERFACE(LexerInterface, ZELVO_LEXER_METHODS);

// Writes LexerObjectImpl's 26 functions into the slots of table, in slot order.
void FillLexerMethodTable(LexerInterface::MTable& table);

// The registration of the implementation: a definition for the interface's declaration with this flag word,
// this implementation name and the data type of the references.
inline constexpr UInt32 LEXER_IMPLEMENTATION_FLAGS = 0x30000000;
inline constexpr const Char* LEXER_IMPLEMENTATION_NAME = "LexerObjectImpl";
inline constexpr const Char* LEXER_TYPE_NAME = "zelvo::LexerRef";
extern constinit ImplementationDefinition g_lexerImplementation;

// The message of the number getters when the current symbol is no NUMBER.
inline constexpr const Char* LEXER_INVALID_SYMBOL_MESSAGE = "invalid symbol";
// The message of Init without a stream.
inline constexpr const Char* LEXER_INVALID_STREAM_MESSAGE = "invalid input stream.";
// The message of Init with REWIND_WHEN_DONE on a stream that cannot seek.
inline constexpr const Char* LEXER_REWIND_NEEDS_SEEK_MESSAGE = "REWIND_WHEN_DONE set, but stream does not support Seek";

// The data type of the lexer objects (the value a LexerRef points at), made when the object system starts;
// its id reads "uninitialized" before that.
const DataTypeImpl* LexerType();

// The operator list of a lexer in its order (the natural order of CompareMode::CHARACTERS_NUMBERS, ties by code
// points); valid until the next AddOperator.
Block<const String> PrivateGetLexerOperators(const LexerObjectImpl* self);

// A counted reference to a lexer object; null holds none. The operations call through the interface.
class LexerRef : public CountedRef<LexerObjectImpl, FreeOnLastRelease<LexerObjectImpl, LexerInterface::Free>>
{
public:
    using CountedRef::CountedRef;

    // A new lexer (Alloc); the null reference when memory is short.
    static LexerRef Create(const SourceLocation& location = ZELVO_SOURCE_LOCATION);
    // Takes an object that carries no reference yet (as Alloc returns it) and gives it its first one.
    static LexerRef Adopt(LexerObjectImpl* object);

    [[nodiscard]] Result<void> Init(UrlOrInputStream& input, LexerFlags flags = LexerFlags::NONE,
                                    const String& escapeCharacters = String(),
                                    const StreamConversionRef& conversion = StreamConversionRef(),
                                    ReadSymbolFlags readFlags = ReadSymbolFlags::NONE) const;
    [[nodiscard]] Result<void> AddOperator(const String& op) const;
    [[nodiscard]] Result<void> Close() const;
    [[nodiscard]] Result<Utf32Char> ReadNextChar() const;
    [[nodiscard]] Result<Bool> SkipSpaces() const;
    [[nodiscard]] Result<Bool> SkipLineToEnd(Bool collect) const;
    [[nodiscard]] Result<LEXERSYMBOL> ReadNextSymbol(ReadSymbolFlags flags = ReadSymbolFlags::NONE) const;
    [[nodiscard]] Result<void> ReadNextSymbolExpected(LEXERSYMBOL expected,
                                                      ReadSymbolFlags flags = ReadSymbolFlags::NONE) const;
    void RewindSymbol() const;
    LEXERSYMBOL GetSymbol() const;
    Int GetLeadingSpace() const;
    String GetIdent() const;
    [[nodiscard]] Result<void> GetFloat(Float32& value) const;
    [[nodiscard]] Result<void> GetFloat(Float64& value) const;
    [[nodiscard]] Result<void> GetInt(Int32& value) const;
    [[nodiscard]] Result<void> GetInt(Int64& value) const;
    [[nodiscard]] Result<void> GetUInt(UInt32& value) const;
    [[nodiscard]] Result<void> GetUInt(UInt64& value) const;
    [[nodiscard]] Result<Int> GetCurrentReadPosition() const;
    [[nodiscard]] Result<Int> GetSymbolPosition() const;
    Bool CheckIdent(const Char* text) const;
    Bool CheckIdent(const String& text) const;
    Int GetLine() const;
    void SetStringQuoteCharacters(const String& characters) const;
};

} // namespace zelvo
