-- Posts the room-check body of one logged-in demo user (token from PARLA_TOKEN).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = string.format('p={"GID":%s,"TOKEN":"%s","ROOMID":1001}',
                         os.getenv("PARLA_GID") or "10001", os.getenv("PARLA_TOKEN") or "")
