// Holds a key combination the way a window manager does, so that the
// program's registration of it is refused.
//   x_grab_key KEYSYM MODIFIERS     e.g. x_grab_key 0xff52 ctrl+alt   (Up)
// Prints "grabbed" once the server has granted the grab, keeps it until
// standard input closes.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_keycode_t keycode_of(xcb_connection_t* c, xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t found = 0;
    for (int i = 0; i < count * map->keysyms_per_keycode && !found; ++i)
        if (syms[i] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
    std::free(map);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KEYSYM MODIFIERS\n", argv[0]);
        return 2;
    }
    uint16_t mods = 0;
    const std::string m = argv[2];
    if (m.find("ctrl") != std::string::npos) mods |= XCB_MOD_MASK_CONTROL;
    if (m.find("alt") != std::string::npos) mods |= XCB_MOD_MASK_1;
    if (m.find("shift") != std::string::npos) mods |= XCB_MOD_MASK_SHIFT;

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_keycode_t code = keycode_of(c, static_cast<xcb_keysym_t>(std::strtoul(argv[1], nullptr, 0)));
    if (!code) {
        std::fprintf(stderr, "the key is not on this keyboard\n");
        return 1;
    }
    auto cookie = xcb_grab_key_checked(c, 1, root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        std::fprintf(stderr, "the grab was refused (X error %d)\n", e->error_code);
        std::free(e);
        return 1;
    }
    std::puts("grabbed");
    std::fflush(stdout);
    while (std::getc(stdin) != EOF) {
    }
    xcb_disconnect(c);
    return 0;
}
