-- wrk: the small request, a 1 KiB POST on keep-alive connections.
wrk.method = "POST"
wrk.body = string.rep("q", 1024)
wrk.headers["Content-Type"] = "application/json"
