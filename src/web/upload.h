#pragma once
// Uploads, written one way for every route that takes a file:
// - the name a browser sends is cut to a safe base name (safeBaseName) and
//   its extension read once (lowerExtension);
// - a file sent as text (a data URL or bare Base64 in a JSON body) is
//   decoded by decodeDataUrl, then written with writeFileAtomic;
// - a file sent as a multipart form (receiveUpload) is streamed, never held
//   in memory, into a temporary file beside its destination, bounded in
//   size, and renamed into place whole by commit(): a reader never sees half
//   a file, and a failed or abandoned upload leaves nothing behind.
// Temporary files are named by tempPathFor (common/files.h), hidden (a
// leading ".") and removed at start when a crash left them.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "web/message.h"
#include "web/routes.h"

namespace brivo::web {

// Longest stored name, in bytes.
inline constexpr size_t kMaxUploadName = 120;

// The base name of an uploaded file name (any folder part dropped, with "/"
// or "\" separators), kept to letters (ASCII and Latin accented ones),
// digits, spaces, ".", "_" and "-": any other character becomes "_". Nothing
// when no usable name remains: empty, starting with a dot, a Windows device
// name (CON, NUL, COM1...), or too long.
std::optional<std::string> safeBaseName(std::string_view uploaded);

// The extension of the base name (after the last "/" or "\"), from its last
// "." on, lower-cased: ".png". "" when it has none.
std::string lowerExtension(std::string_view name);

// The bytes of a file sent as text: standard Base64, after everything up to
// and including the first ";base64," when there is one (a data URL such as
// "data:image/png;base64,..."). nullopt when the Base64 is malformed.
std::optional<std::string> decodeDataUrl(std::string_view data);

// A file being written beside its destination under a temporary name. The
// temporary file is removed unless commit() renamed it into place.
class PendingFile {
 public:
  // Creates the temporary file beside `dest` (the folder must exist).
  static Result<PendingFile> create(std::filesystem::path dest);
  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  Status write(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Closes the file, gives it mode 0644 and renames it over the destination.
  Status commit();
  const std::filesystem::path& dest() const { return dest_; }
  const std::filesystem::path& temp() const { return temp_; }

 private:
  PendingFile() = default;
  void discard();
  std::filesystem::path dest_, temp_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
};

// An upload answered with an error: the status and its text.
struct UploadRefusal {
  int status = 400;
  std::string message;
};

struct UploadForm {
  std::string field = "file";  // the form field of the file
  std::uint64_t maxBytes = 0;  // largest body and file
  // The destination of the file from its name as sent (called once, before
  // a byte is written), or the refusal that answers the request.
  std::function<std::variant<std::filesystem::path, UploadRefusal>(const std::string& sentName)>
      place;
  // The answer when the body is too large, malformed or has no file part.
  UploadRefusal missing{400, "fichier manquant"};
};

// A file received whole, still under its temporary name: commit() puts it in
// place; dropped uncommitted, it leaves nothing behind.
struct ReceivedUpload {
  std::string sentName;  // the file name the browser sent
  PendingFile file;
};

// Reads the whole multipart body: the first part named `form.field` that
// carries a file name goes to a temporary file beside the place chosen for
// it; the other parts are read and dropped. Errors: form.missing; a refusal
// of form.place; 500 "création fichier : <cause>" or "copie : <cause>".
std::variant<ReceivedUpload, UploadRefusal> receiveUpload(const Request& req, BodyReader& body,
                                                          const UploadForm& form);

// Answers a refused upload; the connection is closed, as the rest of the
// body may be unread.
void answerRefusal(Response& res, const UploadRefusal& refusal);

}  // namespace brivo::web
