-- Posts the room check of one logged-in member (PARLA_GID, PARLA_TOKEN, PARLA_ROOM).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = string.format('p={"GID":%s,"TOKEN":"%s","ROOMID":%s}', os.getenv("PARLA_GID"),
                         os.getenv("PARLA_TOKEN"), os.getenv("PARLA_ROOM"))
