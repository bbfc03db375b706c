-- wrk: a SwitchPower SOAP request on every keep-alive request, GetStatus
-- unless SOAP_ACTION names another; SOAP_ARGS holds its argument elements.
local service = os.getenv("SOAP_TYPE")
local action = os.getenv("SOAP_ACTION") or "GetStatus"
local args = os.getenv("SOAP_ARGS") or ""
wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"' .. service .. '#' .. action .. '"'
wrk.body = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' ..
  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' ..
  '<u:' .. action .. ' xmlns:u="' .. service .. '">' .. args .. '</u:' .. action .. '></s:Body></s:Envelope>'
