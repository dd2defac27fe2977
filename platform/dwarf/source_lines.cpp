#include "dwarf/source_lines.hpp"

namespace brenk {

// Placeholder until the libdw reading lands: every table is empty.
struct SourceLines::Impl {};

SourceLines::SourceLines(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceLines::SourceLines(SourceLines&&) noexcept = default;
SourceLines& SourceLines::operator=(SourceLines&&) noexcept = default;
SourceLines::~SourceLines() = default;

SourceLines SourceLines::load(const std::string&, const std::string&) {
  return SourceLines(nullptr);
}
bool SourceLines::empty() const { return true; }
std::optional<SourceLines::Place> SourceLines::at(ea_t) const { return std::nullopt; }
std::vector<std::pair<std::string, int>> SourceLines::lines_in(ea_t, ea_t) const { return {}; }

}  // namespace brenk
