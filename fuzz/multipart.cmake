brivo_add_fuzzer(multipart LIBS brivo_web)
