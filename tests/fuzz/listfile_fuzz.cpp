// Any list file for a batch ("L") channel of the line-shunt variant, with
// no peer answering: the list is read and checked, and the command ends by
// itself with a status, creating nothing and leaving the list unchanged.
// The current directory holds A.TXT, B.DAT, an empty E.TXT and D\C.TXT.
#include <string>

#include "lineshunt_rig.h"
#include "lineshunt_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool loaded = [] {
        fuzz::load_lineshunt(box);
        box.write_file(box.cwd() / "A.TXT", std::string(100, 'a'));
        box.write_file(box.cwd() / "B.DAT", std::string(2000, 'b'));
        box.write_file(box.cwd() / "E.TXT", "");
        fuzz::fs::create_directories(box.cwd() / "D");
        box.write_file(box.cwd() / "D" / "C.TXT", "c");
        for (const char* f : {"A.TXT", "B.DAT", "E.TXT", "D", "D/C.TXT", "LIST.TXT"}) box.keep(f);
        return true;
    }();
    (void)loaded;

    std::string list(reinterpret_cast<const char*>(data), size);
    box.write_file(box.cwd() / "LIST.TXT", list);
    fuzz::LineshuntChannel ch(1, 'L', "LIST.TXT");
    ch.drain();

    box.check_tree(false);
    FUZZ_CHECK(fuzz::read_file(box.cwd() / "LIST.TXT") == list);
    return 0;
}
