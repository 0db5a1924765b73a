// Readers of localization files in their two encodings (UTF-16LE after its byte-order mark, and
// UTF-8): the "lang" block's "Language" and "Tokens" pairs, token pairs with their limits, and the
// "[english]" rule. They only report what they find; the string table stores it.
#pragma once

#include "strata/strtools_unicode.h"

// Receives the pairs of one file in file order.
class ILocalizationFileSink
{
public:
	virtual void OnFileLanguage( const char *pchLanguage ) = 0;
	virtual void OnToken( const char *pchName, const wchar_t *pwchValue ) = 0;

protected:
	~ILocalizationFileSink() = default;
};

// Room of the readers' key and value buffers, terminator included: names keep at most 127 bytes of
// UTF-8, values 2047 bytes (UTF-8 form) or 2047 units (UTF-16 form).
constexpr int k_cchLocalizationKey = 128;
constexpr int k_cchLocalizationValue = 2048;

// pText: NUL-terminated UTF-16 units after the byte-order mark. In an English file "[english]" keys
// are ordinary tokens; in any other they are skipped.
void ReadLocalizationFileUTF16( const uchar16 *pText, bool bEnglishFile, ILocalizationFileSink &sink );
// pText: NUL-terminated UTF-8 (after a byte-order mark, if any), cubText bytes before the terminator.
void ReadLocalizationFileUTF8( const char *pText, int cubText, bool bEnglishFile, ILocalizationFileSink &sink );

class CUtlBuffer;

// The file WriteTokenFile makes, in UTF-16LE after FF FE, every line ended by CR LF: the header
// (the "lang" block, "Language" "English", "Tokens" and the opening braces), one line per token
// (tab, quoted name, two tabs, quoted value; nothing escaped) and two closing braces.
void PutTokenFileHeader( CUtlBuffer &buf );
void PutTokenFileLine( CUtlBuffer &buf, const char *pchName, const wchar_t *pwchValue );
void PutTokenFileFooter( CUtlBuffer &buf );
