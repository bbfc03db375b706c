-- wrk: a SwitchPower SOAP request on every keep-alive request, GetStatus
-- unless SOAP_ACTION names another; SOAP_ARGS holds its argument elements.
-- A "{n}" in SOAP_ARGS becomes 0, 1, ... 100, 0, ... request by request, so
-- that a Set action changes its value each time.
local service = os.getenv("SOAP_TYPE")
local action = os.getenv("SOAP_ACTION") or "GetStatus"
local args = os.getenv("SOAP_ARGS") or ""
wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"' .. service .. '#' .. action .. '"'

local function envelope(arguments)
  return '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' ..
    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' ..
    '<u:' .. action .. ' xmlns:u="' .. service .. '">' .. arguments .. '</u:' .. action .. '></s:Body></s:Envelope>'
end

wrk.body = envelope(args)
if args:find("{n}", 1, true) then
  local n = 0
  function request()
    n = (n + 1) % 101
    return wrk.format(nil, nil, nil, envelope((args:gsub("{n}", tostring(n)))))
  end
end
