brivo_add_fuzzer(flv LIBS brivo_relay)
