-- Posts gift consumes of one logged-in demo user (token from PARLA_TOKEN): one rose to bob
-- each, every request with a request id of its own, so that each one is charged.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
-- Each thread's ids start with a prefix of its own (set as a global of its script).
local threads = 0
local counter = 0

function setup(thread)
  threads = threads + 1
  thread:set("prefix", "t" .. threads .. "-" .. os.time())
end

function request()
  counter = counter + 1
  local body = string.format(
      'p={"CONSUMETYPE":30,"GID":10001,"TOKEN":"%s","TOGID":10002,' ..
      '"OBJ":{"ID":1,"ROOMID":1001,"SUM":1},"REQID":"%s-%d"}',
      os.getenv("PARLA_TOKEN") or "", prefix or "t", counter)
  return wrk.format(nil, nil, nil, body)
end
