#include "update/version_check.h"

#include <vector>

#include "web/message.h"

namespace brivo::update {

using nlohmann::json;

namespace {

std::optional<std::vector<long>> versionParts(const std::string& v) {
  std::vector<long> parts;
  long cur = 0;
  int digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      if (++digits > 9) return std::nullopt;
      cur = cur * 10 + (c - '0');
    } else if (c == '.' && digits > 0) {
      parts.push_back(cur);
      cur = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  parts.push_back(cur);
  return parts;
}

}  // namespace

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  auto pa = versionParts(a), pb = versionParts(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<std::string> latestFromAnswer(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("réponse illisible");
  auto it = j.find("latest");
  if (it == j.end() || !it->is_string()) return Error("version absente de la réponse");
  std::string v = it->get<std::string>();
  if (!compareVersions(v, v)) return errorf("version invalide : {}", v);
  return v;
}

VersionCheck::VersionCheck(VersionCheckDeps deps) : d_(std::move(deps)) {
  if (!d_.log) d_.log = makeNullLogger();
}

json VersionCheck::state() {
  std::string latest;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    latest = latest_;
    if (!running_ && (!asked_ || d_.clock->now() >= nextAt_)) {
      running_ = true;
      asked_ = true;
      start = true;
    }
  }
  if (start && !(d_.tasks && d_.tasks->spawn([this] { check(); }))) {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  auto cmp = compareVersions(d_.current, latest);
  return {{"current", d_.current},
          {"latest", latest},
          {"available", cmp && *cmp < 0},
          {"selfUpdate", d_.selfUpdate}};
}

void VersionCheck::check() {
  Result<std::string> latest = d_.fetch ? d_.fetch() : Result<std::string>(Error("aucun service"));
  if (latest) latest = latestFromAnswer(*latest);
  if (!latest)
    d_.log->warn("Mise à jour : version disponible inconnue : {}", latest.error().message());
  std::lock_guard lk(mu_);
  running_ = false;
  nextAt_ = d_.clock->now() + (latest ? std::chrono::duration_cast<Clock::Duration>(kCheckEvery)
                                      : std::chrono::duration_cast<Clock::Duration>(kRetryEvery));
  if (latest) latest_ = *latest;
}

void VersionCheck::registerRoutes(web::Routes& routes) {
  routes.handle("/update/check", web::Methods::Any,
                [this](const web::Request&, web::Response& res) {
                  res.status = 200;
                  res.setContent(state().dump(), "application/json");
                });
}

}  // namespace brivo::update
