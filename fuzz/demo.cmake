brivo_add_fuzzer(demo LIBS brivo_demo)
