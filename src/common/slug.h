#pragma once
// The slug of a name: what team logos and player pictures are filed under,
// computed here only (the pages are sent it with each name). Accented and
// decorated letters fold to plain ones first, the same way for an upload and
// a lookup: "Équipe Élan" -> "equipe-elan", "Ünïcode" -> "unicode",
// "Straße" -> "strasse", "ｆｕｌｌ" -> "full", "𝐁𝐨𝐥𝐝" -> "bold". ASCII names
// keep the slug they always had.
#include <string>
#include <string_view>

namespace brivo {

// The name in ASCII, lower-cased: ASCII characters stay (letters lowered);
// accented letters, the Greek and Cyrillic alphabets, full-width and
// mathematical letters, circled letters and digits, ligatures and Roman
// numerals fold to their letters; combining marks and invisible characters
// fold to nothing; any other character, and invalid UTF-8, becomes a space.
std::string foldToAscii(std::string_view name);

// foldToAscii, then every run outside a-z and 0-9 made one "-", none at
// either end. Empty when the name has no letter or digit.
std::string slugify(std::string_view name);

// The slug a picture route is asked for, from the last piece of its path:
// folded, lower-cased, with every character outside a-z, 0-9 and "-"
// dropped ("My Team!" -> "myteam", "équipe-élan" -> "equipe-elan").
std::string slugFromPath(std::string_view piece);

}  // namespace brivo
