brivo_add_fuzzer(rtmp_session LIBS brivo_rtmp)
