brivo_add_fuzzer(rtmp_chunk LIBS brivo_rtmp)
