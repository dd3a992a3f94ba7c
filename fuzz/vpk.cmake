brivo_add_fuzzer(vpk LIBS brivo_hud)
