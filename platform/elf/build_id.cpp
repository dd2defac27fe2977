/*
 * Walks an ELF file's note sections with libelf until a note matches as the GNU build-id, and
 * returns that note's descriptor bytes as they are.
 */
#include "elf/build_id.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include "common/unique_fd.hpp"

namespace brenk {

std::string read_build_id(const std::string& path) {
  // libelf needs its version agreed before elf_begin will work.
  if (elf_version(EV_CURRENT) == EV_NONE) return "";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  Elf* elf = elf_begin(fd.get(), ELF_C_READ, nullptr);
  if (!elf) return "";
  std::string id;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn && id.empty(); scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_NOTE) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) continue;
    GElf_Nhdr note;
    std::size_t offset = 0, name_at = 0, desc_at = 0;
    while (offset < data->d_size &&
           (offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
      const char* bytes = static_cast<const char*>(data->d_buf);
      // The name size of 4 counts the terminating NUL, so three characters are compared.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::string(bytes + name_at, 3) == "GNU") {
        id.assign(bytes + desc_at, note.n_descsz);
        break;
      }
    }
  }
  // The handle still refers to the descriptor, so it ends before fd goes out of scope.
  elf_end(elf);
  return id;
}

}  // namespace brenk
